// vodu://host[:port]/path and vodm://host[:port]/path taken apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halvic {

struct StreamUri {
  std::string host;
  std::string port;  // text, as the URI gives it; "9000" when it gives none
  std::string path;  // after the first '/' behind the authority, never empty
};

// Nothing when the scheme is neither vodu:// nor vodm:// (case-sensitive), no '/' follows the
// authority, or the path is empty. Host and port are not validated here.
std::optional<StreamUri> ParseStreamUri(const char* uri);

}  // namespace halvic
