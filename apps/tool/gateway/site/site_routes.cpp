/*
 * Forwards each request to one Site that lives as long as the SiteRoutes, behind a private Impl so
 * that the header needs none of the site's types. The Site gets its own StreamSourceOpener for the
 * configured upstream.
 */
#include "tool/gateway/site/site_routes.h"

#include "tool/gateway/site/site.h"
#include "tool/gateway/site/stream_byte_source.h"

namespace halvic::gateway::site {

class SiteRoutes::Impl {
 public:
  explicit Impl(SiteConfig config)
      : site(config, std::make_unique<StreamSourceOpener>(config.upstream, config.timeout_ms)) {}
  Site site;
};

SiteRoutes::SiteRoutes(SiteConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
SiteRoutes::~SiteRoutes() = default;

SiteResponse SiteRoutes::Handle(std::string_view method, std::string_view decoded_path,
                                std::string_view query) {
  return impl_->site.Handle(method, decoded_path, query);
}

}  // namespace halvic::gateway::site
