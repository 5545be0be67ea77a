// Result codes as text for the host.
#pragma once

#include <cstdint>
#include <string>

namespace halvic {

// GBK text for the library's own codes (the same pointer for the same code, valid while the
// library is loaded); for a negative code, JRTPLIB's description, valid until the next call
// with a negative code.
const char* ErrorMessage(std::int32_t code);

// JRTPLIB's description of a negative code, or a built-in English text naming the code when
// the library was built without JRTPLIB.
std::string DescribeJrtplibError(std::int32_t code);

}  // namespace halvic
