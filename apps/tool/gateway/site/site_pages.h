// The HTML the site answers with: the list of films, the /watch page, and the pages that say
// why a film cannot be shown.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool/gateway/site/film_index.h"

namespace halvic::gateway::site {

struct FilmRow {
  std::string path;
  std::string title;
  FilmInfo info;
  bool found = true;
  std::string problem;  // when the server could not be asked about it
};

struct WatchFacts {
  std::string path;  // the server's path
  std::string title;
  std::string upstream;  // vodu://host:port, for the gst-play-1.0 line
  FilmInfo info;
};

std::string FilmListPage(const std::vector<FilmRow>& rows);
std::string ExplainPage();
std::string WatchPage(const WatchFacts& facts);
std::string MissingFilmPage(std::string_view path);
std::string TroublePage(std::string_view title, std::string_view text);

// "1:02:03", "4:05"; "unknown" for 0.
std::string DurationText(double seconds);
// "1.5 GiB", "300 KiB".
std::string SizeText(std::int64_t bytes);

}  // namespace halvic::gateway::site
