// Result codes as text for the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvic {

// Negative codes from -1 down to -kDescribedRange each have a text of their own, kept from the
// first time it is asked for: JRTPLIB's table lies well inside it.
inline constexpr std::int32_t kDescribedRange = 1024;

// Negative codes below that range also keep their own text, up to this many different ones;
// the process's further codes there all get kOtherCodesText. Memory stays bounded whatever a
// host asks for.
inline constexpr std::size_t kMostOtherCodes = 256;
inline constexpr char kOtherCodesText[] = "Unknown error code";

// The text for a result code, never null: GBK text for the library's own codes; for a negative
// code, JRTPLIB's description (see above). Every pointer stays valid and unchanged for the
// library's life, whatever is asked afterwards, and any thread may ask at any time.
const char* ErrorMessage(std::int32_t code);

// JRTPLIB's description of a negative code, or a built-in English text naming the code when
// the library was built without JRTPLIB.
std::string DescribeJrtplibError(std::int32_t code);

}  // namespace halvic
