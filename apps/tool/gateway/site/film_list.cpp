/*
 * Cuts a list text into lines and each line at its first tab into a path and a title; UpstreamPath
 * checks the path, and its result is what the entry keeps.
 */
#include "tool/gateway/site/film_list.h"

#include "tool/gateway/request_path.h"

namespace halvic::gateway::site {

namespace {

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

std::vector<FilmEntry> ParseFilmList(std::string_view text) {
  std::vector<FilmEntry> films;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a final newline the rest of the text is the last line, and emptying the text ends
    // the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    std::string_view path = Trimmed(line.substr(0, tab));
    const std::string_view title =
        tab == std::string_view::npos ? std::string_view{} : Trimmed(line.substr(tab + 1));
    // Tested after trimming, so an indented '#' also marks a comment, and before slashes are
    // stripped, so "/#a.ts" is still a path.
    if (path.empty() || path.front() == '#') continue;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string http_path = "/";
    http_path += path;
    const auto checked = UpstreamPath(http_path);
    if (!checked || checked->empty()) continue;
    films.push_back({*checked, title.empty() ? *checked : std::string(title)});
  }
  return films;
}

}  // namespace halvic::gateway::site
