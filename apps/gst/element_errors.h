// The element's errors: the resource error for each library result code, from the kind that
// halvic_results.h gives the code, and error messages whose debug text carries the failed
// function, the code with its name and English description, and the library's text in UTF-8.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>

namespace halvic::gst {

// The library's text for a code (GBK), converted to UTF-8; owned by the caller.
gchar* ErrorText(std::int32_t code);
// The error for a stream that could not be opened, by the code's kind: no such file NOT_FOUND,
// server full BUSY, a malformed URI SETTINGS, anything else (cannot connect, no answer in time)
// OPEN_READ.
GstResourceError ResourceErrorFor(std::int32_t code);

// Posts an error of the resource domain; takes `message`.
void PostError(GstElement* element, GstResourceError kind, gchar* message, const char* step,
               std::int32_t code, const char* function, int line);
// The error for a stream that could not be opened: its kind follows the code.
void PostOpenError(GstElement* element, const std::string& uri, std::int32_t code,
                   const char* step);

}  // namespace halvic::gst
