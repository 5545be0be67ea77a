#include "api/stream_uri.h"

#include <string_view>

namespace halvic {
namespace {

constexpr std::string_view kSchemes[] = {"vodu://", "vodm://"};
constexpr std::string_view kDefaultPort = "9000";

}  // namespace

std::optional<StreamUri> ParseStreamUri(const char* uri) {
  if (uri == nullptr) return std::nullopt;
  std::string_view rest(uri);
  bool known = false;
  for (std::string_view scheme : kSchemes) known = known || rest.starts_with(scheme);
  if (!known) return std::nullopt;
  rest.remove_prefix(kSchemes[0].size());

  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = rest.substr(slash + 1);
  if (path.empty()) return std::nullopt;

  StreamUri parts;
  const std::size_t colon = authority.find(':');
  parts.host = authority.substr(0, colon);
  parts.port = colon == std::string_view::npos ? kDefaultPort : authority.substr(colon + 1);
  parts.path = path;
  return parts;
}

}  // namespace halvic
