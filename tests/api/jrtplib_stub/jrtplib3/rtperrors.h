// Stands in for JRTPLIB's header in the test of the library's JRTPLIB wiring: the one function
// the library uses, defined by that test.
#pragma once

#include <string>

namespace jrtplib {
std::string RTPGetErrorString(int errcode);
}  // namespace jrtplib
