// Negative result codes are JRTPLIB's: it describes them itself.
#include <jrtplib3/rtperrors.h>

#include "api/error_messages.h"

namespace halvic {

std::string DescribeJrtplibError(std::int32_t code) {
  return jrtplib::RTPGetErrorString(code);
}

}  // namespace halvic
