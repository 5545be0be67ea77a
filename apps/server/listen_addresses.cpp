/*
 * Turns a bind text into addresses to listen on, and addresses back into uniform text.
 * ListenAddresses tries the text as a literal first and asks the resolver only when that fails,
 * blocking until it answers. Failures there leave as std::system_error, so a returned list has at
 * least one address.
 */
#include "server/listen_addresses.h"

#include <algorithm>
#include <system_error>

namespace halvic::server {

std::vector<asio::ip::address> ListenAddresses(const std::string& bind) {
  if (bind.empty()) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "no address to listen on");
  }
  std::string literal = bind;
  // "[::1]" becomes "::1", the form make_address reads; "[]" is left whole.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  ErrorCode ec;
  const asio::ip::address address = asio::ip::make_address(literal, ec);
  if (!ec) return {address};

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  // Passive, and not limited to the families with an address configured: a name for the
  // loopback must give ::1 on a machine whose only IPv6 address is ::1.
  const auto results = resolver.resolve(
      bind, "0", asio::ip::tcp::resolver::passive | asio::ip::tcp::resolver::numeric_service, ec);
  if (ec) throw std::system_error(std::error_code(ec), "cannot resolve " + bind);
  std::vector<asio::ip::address> addresses;
  for (const auto& entry : results) {
    const auto found = entry.endpoint().address();
    // The resolver may give an address more than once; a linear search drops repeats and keeps its
    // order.
    if (std::find(addresses.begin(), addresses.end(), found) == addresses.end()) {
      addresses.push_back(found);
    }
  }
  if (addresses.empty()) {
    throw std::system_error(std::make_error_code(std::errc::address_not_available),
                            bind + " has no address");
  }
  return addresses;
}

asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

std::string EndpointText(const asio::ip::address& address, std::uint16_t port) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(port);
}

}  // namespace halvic::server
