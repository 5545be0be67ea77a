#include "api/error_messages.h"

#include <mutex>

namespace halvic {
namespace {

// Code page 936.
constexpr char kUnknownError[] = "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3";  // unknown error
constexpr char kInvalidParam[] =  // invalid parameter, or the file does not exist
    "\xCE\xDE\xD0\xA7\xB2\xCE\xCA\xFD\xBB\xF2\xCE\xC4\xBC\xFE\xB2\xBB\xB4\xE6\xD4\xDA";
constexpr char kInvalidUri[] = "\xCE\xDE\xD0\xA7URI";  // invalid URI
constexpr char kCannotConnect[] =  // cannot connect to the video-on-demand server
    "\xCE\xDE\xB7\xA8\xC1\xAC\xBD\xD3\xB5\xE3\xB2\xA5\xB7\xFE\xCE\xF1\xC6\xF7";
constexpr char kNoFreePort[] = "\xC3\xBB\xD3\xD0\xBF\xD5\xCF\xD0\xB6\xCB\xBF\xDA";  // no free port
constexpr char kServerFull[] =  // the server's capacity is full
    "\xB7\xFE\xCE\xF1\xC6\xF7\xC8\xDD\xC1\xBF\xD2\xD1\xC2\xFA";
constexpr char kUnknownCode[] = "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xC2\xEB";  // unknown error code

constexpr const char* kMessages[] = {
    kUnknownCode,    // 0: success has no text of its own
    kUnknownError,   // 1
    kInvalidParam,   // 2
    kInvalidUri,     // 3
    kCannotConnect,  // 4
    kNoFreePort,     // 5
    kNoFreePort,     // 6
    kUnknownCode,    // 7
    kServerFull,     // 8
};

}  // namespace

const char* ErrorMessage(std::int32_t code) {
  if (code >= 0) {
    const auto index = static_cast<std::size_t>(code);
    return index < std::size(kMessages) ? kMessages[index] : kUnknownCode;
  }
  // One holder for every negative code, as callers expect; the lock keeps concurrent callers
  // from tearing it, though a pointer is still only good until the next negative code.
  static std::mutex lock;
  static std::string holder;
  std::lock_guard guard(lock);
  try {
    holder = DescribeJrtplibError(code);
  } catch (...) {
    holder.clear();  // out of memory: the empty text, never a null pointer
  }
  return holder.c_str();
}

}  // namespace halvic
