#include "api/error_messages.h"

#include <cstring>
#include <memory>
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

// A negative code's text, made once and kept: a host may hold several at once, from any thread.
class KeptTexts {
 public:
  const char* Find(std::int32_t code) {
    std::lock_guard guard(lock_);
    std::unique_ptr<char[]>* slot = SlotFor(code);
    if (slot == nullptr) return kOtherCodesText;
    if (*slot == nullptr) *slot = Describe(code);
    // Out of memory: the empty text, never a null pointer; the next call tries again.
    return *slot != nullptr ? slot->get() : "";
  }

 private:
  struct Other {
    std::int32_t code;
    std::unique_ptr<char[]> text;
  };

  // Null once the codes outside the range have used up their room.
  std::unique_ptr<char[]>* SlotFor(std::int32_t code) {
    if (code >= -kDescribedRange) return &described_[static_cast<std::size_t>(-code) - 1];
    for (std::size_t i = 0; i < others_used_; ++i) {
      if (others_[i].code == code) return &others_[i].text;
    }
    if (others_used_ == kMostOtherCodes) return nullptr;
    others_[others_used_].code = code;
    return &others_[others_used_++].text;
  }

  static std::unique_ptr<char[]> Describe(std::int32_t code) {
    try {
      const std::string text = DescribeJrtplibError(code);
      auto kept = std::make_unique<char[]>(text.size() + 1);
      std::memcpy(kept.get(), text.c_str(), text.size() + 1);
      return kept;
    } catch (...) {
      return nullptr;
    }
  }

  std::mutex lock_;
  std::unique_ptr<char[]> described_[kDescribedRange];
  Other others_[kMostOtherCodes];
  std::size_t others_used_ = 0;
};

}  // namespace

const char* ErrorMessage(std::int32_t code) {
  if (code >= 0) {
    const auto index = static_cast<std::size_t>(code);
    return index < std::size(kMessages) ? kMessages[index] : kUnknownCode;
  }
  // Made on first use, so no host finds it missing during the library's own start-up.
  static KeptTexts texts;
  return texts.Find(code);
}

}  // namespace halvic
