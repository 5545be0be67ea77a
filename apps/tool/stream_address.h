// A stream URI as the tool reads it before the library sees it, so that a mistake is named in
// words: the scheme, the port's range. The library's own checks (the path's length, the host)
// still apply after these.
#pragma once

#include <string>

namespace halvic::tool {

struct StreamAddress {
  std::string authority;  // "HOST[:PORT]" as written
  std::string server;     // "HOST:PORT", the default port 9000 filled in
  std::string path;       // after the '/' behind the authority
  // What is wrong with the URI, in words; empty when it reads as a stream URI.
  std::string problem;
};

StreamAddress ReadStreamAddress(const std::string& uri);

}  // namespace halvic::tool
