// The `--index FILE` of films: one stream path a line, optionally a tab and a title.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvic::gateway::site {

struct FilmEntry {
  std::string path;   // the server's path, without a leading '/'
  std::string title;  // the path when the line gives none
};

// Blank lines and lines starting with '#' are skipped, a CR before the line end dropped, and a
// path that could never reach the server (control characters, `..`) left out.
std::vector<FilmEntry> ParseFilmList(std::string_view text);

}  // namespace halvic::gateway::site
