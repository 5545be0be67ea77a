// Where the server listens, from the text given as its bind address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/asio.h"

namespace halvic::server {

// A dotted IPv4 address or an IPv6 address (in brackets or without) stands for itself; anything
// else is a name, which stands for every address it resolves to, each once, in the resolver's
// order. Throws std::system_error when the text is empty or a name does not resolve.
std::vector<asio::ip::address> ListenAddresses(const std::string& bind);

// An IPv4-mapped IPv6 address as the IPv4 address it is, so a client counts as one address
// whichever family it comes in by; any other address as it stands.
asio::ip::address Unmapped(const asio::ip::address& address);

// "127.0.0.1:9000", "[::1]:9000".
std::string EndpointText(const asio::ip::address& address, std::uint16_t port);

}  // namespace halvic::server
