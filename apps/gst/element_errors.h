// The element's errors: the resource error kind for each library result code, and error messages
// whose debug text carries the failed function, the code and the library's text in UTF-8.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace halvic::gst {

// The library's text for a code (GBK), converted to UTF-8; owned by the caller.
gchar* ErrorText(std::int32_t code);
GstResourceError ResourceErrorFor(std::int32_t code);

// Posts an error of the resource domain; takes `message`.
void PostError(GstElement* element, GstResourceError kind, gchar* message, const char* step,
               std::int32_t code, const char* function, int line);
// The error for a stream that could not be opened: its kind follows the code.
void PostOpenError(GstElement* element, const std::string& uri, std::int32_t code,
                   const char* step);

}  // namespace halvic::gst
