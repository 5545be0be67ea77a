// Boost.Asio, with the warnings our flags would raise inside its own headers kept off. GCC
// reports some of them only after inlining, at a location inside Asio, which the pragma covers.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including its header.
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include <boost/asio.hpp>
#pragma GCC diagnostic pop

namespace halvic::server {
namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
}  // namespace halvic::server
