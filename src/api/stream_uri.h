// vodu://host[:port]/path and vodm://host[:port]/path taken apart. The host is a dotted IPv4
// address, a name, or an IPv6 address in brackets (vodu://[::1]:9000/a.ts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace halvic {

struct StreamUri {
  std::string host;  // an IPv6 address without its brackets
  std::string port;  // text, as the URI gives it; "9000" when it gives none
  std::string path;  // after the first '/' behind the authority, never empty
};

// Nothing when the scheme is neither vodu:// nor vodm:// (case-sensitive), no '/' follows the
// authority, the path is empty, or a bracket in the authority does not enclose a whole IPv6
// address standing for the host (nothing but ":port" may follow it), or a port is given that is
// not one to five decimal digits for 1 to 65535 (":", ":0", ":70000", ":x", ":1:2"). The host is
// not validated here.
std::optional<StreamUri> ParseStreamUri(const char* uri);

// True for a stream URI that would parse but for its port: the open refuses it as the query
// does, whatever else it accepts.
bool NamesInvalidPort(const char* uri);

}  // namespace halvic
