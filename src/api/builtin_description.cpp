// Built without JRTPLIB: a negative code gets a text that names it.
#include "api/error_messages.h"

namespace halvic {

std::string DescribeJrtplibError(std::int32_t code) {
  return "JRTPLIB error code " + std::to_string(code);
}

}  // namespace halvic
