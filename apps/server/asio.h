// asio, with the warnings our flags would raise inside its own headers kept off. GCC reports
// some of them only after inlining, at a location inside asio, which the pragma covers.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include <asio.hpp>
#pragma GCC diagnostic pop
