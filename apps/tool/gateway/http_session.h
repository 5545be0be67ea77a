// One HTTP connection: request heads read within their bounds, answered in order, one at a
// time; a stream's body written a large buffer at a time, the next one read upstream only once
// the socket took the last.
#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "tool/gateway/gateway_context.h"

namespace halvic::gateway {

// Serves `socket` until the connection ends; counted in `context.connections` meanwhile.
void StartSession(boost::asio::ip::tcp::socket socket, GatewayContext& context);

}  // namespace halvic::gateway
