// Everything behind SiteRoutes, with the film source and the limits given, so tests can serve
// films from files.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tool/gateway/site/bounded_cache.h"
#include "tool/gateway/site/byte_source.h"
#include "tool/gateway/site/film_index.h"
#include "tool/gateway/site/playlist_writer.h"
#include "tool/gateway/site/segment_transcoder.h"
#include "tool/gateway/site/site_routes.h"

namespace halvic::gateway::site {

struct SiteLimits {
  std::size_t probes = 1024;                      // films whose probe is kept
  std::size_t index_bytes = 64 * 1024 * 1024;     // key-frame indexes kept
  std::size_t segment_bytes = 256 * 1024 * 1024;  // transcoded segments kept
  int transcodes = 2;                             // made at once; more are answered 503
};

class Site {
 public:
  Site(SiteConfig config, std::unique_ptr<SourceOpener> opener, SiteLimits limits = {},
       TranscodeSettings transcode = {});
  SiteResponse Handle(std::string_view method, std::string_view path, std::string_view query);

 private:
  struct Probe {
    FilmInfo info;
  };
  struct Indexed {
    std::unique_ptr<FilmIndex> index;
    std::vector<Segment> segments;
    std::string playlist;
  };
  struct Failure {
    std::int32_t code = 0;  // the source's result; 0 when the film was read but is unusable
    std::string text;
  };

  SiteResponse Home();
  SiteResponse Watch(const std::string& path);
  SiteResponse Playlist(const std::string& path);
  SiteResponse SegmentOf(const std::string& path, std::size_t number);

  std::shared_ptr<const Probe> ProbeOf(const std::string& path, Failure* failure);
  std::shared_ptr<const Indexed> IndexOf(const std::string& path, Failure* failure);
  SiteResponse Failed(const std::string& path, const Failure& failure);
  std::string TitleOf(const std::string& path);

  const SiteConfig config_;
  const std::unique_ptr<SourceOpener> opener_;
  const SiteLimits limits_;
  const TranscodeSettings transcode_;
  BoundedCache<Probe> probes_;
  BoundedCache<Indexed> indexes_;
  BoundedCache<std::string> segments_;
  std::atomic<int> transcoding_{0};
};

}  // namespace halvic::gateway::site
