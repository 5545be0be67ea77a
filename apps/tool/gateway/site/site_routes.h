// The gateway's pages (`/`, `/watch/...`) and its HLS (`/hls/...`): what a browser needs to play
// every film the server holds. The HTTP layer calls Handle on a worker thread for the targets
// Handles accepts; everything else (the byte path `/PATH` with its ranges) stays the gateway's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvic::gateway::site {

struct SiteResponse {
  int status = 200;
  std::string content_type;                                  // "text/html; charset=utf-8", ...
  std::vector<std::pair<std::string, std::string>> headers;  // extra: Retry-After, Location, ...
  std::string body;                                          // whole body (pages, playlists,
                                                             // transcoded segments)
};

struct SiteConfig {
  std::string upstream;     // "vodu://host:port" without the trailing slash
  std::string index_file;   // --index FILE, empty when none
  std::int32_t timeout_ms;  // per wait on the upstream
};

class SiteRoutes {
 public:
  explicit SiteRoutes(SiteConfig config);
  ~SiteRoutes();
  SiteRoutes(const SiteRoutes&) = delete;
  SiteRoutes& operator=(const SiteRoutes&) = delete;

  // True for the targets this serves: "/", "/watch", "/watch/...", "/hls/...".
  static bool Handles(std::string_view decoded_path);
  // Called on a worker thread (never the I/O threads: it may block on the upstream or on a
  // transcode); thread-safe. `decoded_path` is the percent-decoded, checked path; `query` raw.
  SiteResponse Handle(std::string_view method, std::string_view decoded_path,
                      std::string_view query);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvic::gateway::site
