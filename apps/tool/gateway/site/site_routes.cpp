#include "tool/gateway/site/site_routes.h"

#include "tool/gateway/request_path.h"

namespace halvic::gateway::site {

namespace {

constexpr std::string_view kWatchPrefix = "/watch/";

SiteResponse Text(int status, std::string_view text) {
  SiteResponse response;
  response.status = status;
  response.content_type = "text/plain; charset=utf-8";
  response.body.assign(text);
  response.body.push_back('\n');
  return response;
}

std::string WatchPage(const std::string& path) {
  const std::string name = HtmlEscaped(path);
  std::string url = "/";
  url += UrlEncodedPath(path);
  const std::string source = HtmlEscaped(url);
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
  page += name;
  page +=
      "</title>\n<style>body{margin:0;background:#111;color:#ddd;font-family:sans-serif}"
      "video{display:block;width:100%;max-height:90vh;background:#000}"
      "p{margin:.5em 1em}</style>\n</head>\n<body>\n<video id=\"player\" controls "
      "preload=\"metadata\" src=\"";
  page += source;
  page += "\"></video>\n<p>";
  page += name;
  page += " &middot; <a href=\"";
  page += source;
  page += "\" style=\"color:#8cf\">direct link</a></p>\n</body>\n</html>\n";
  return page;
}

}  // namespace

SiteRoutes::SiteRoutes(SiteConfig config) : config_(std::move(config)) {}

SiteRoutes::~SiteRoutes() = default;

bool SiteRoutes::Handles(std::string_view decoded_path) {
  return decoded_path.substr(0, kWatchPrefix.size()) == kWatchPrefix;
}

SiteResponse SiteRoutes::Handle(std::string_view, std::string_view decoded_path, std::string_view) {
  const auto path = UpstreamPath(decoded_path.substr(kWatchPrefix.size() - 1));
  if (!path || path->empty()) {
    return Text(400, "a path to watch, without control characters or .. components");
  }
  SiteResponse response;
  response.content_type = "text/html; charset=utf-8";
  response.body = WatchPage(*path);
  return response;
}

}  // namespace halvic::gateway::site
