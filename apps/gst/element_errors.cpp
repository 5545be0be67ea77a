/*
 * Turns a library result code into an error message posted on the element. PostOpenError gets the
 * kind from ResourceErrorFor, words the message by it and passes both to PostError, which adds the
 * debug text; other failures go to PostError directly with their own message.
 */
#include "element_errors.h"

#include <halvic.h>
#include <halvic_results.h>
#include <halvic_stream.h>

namespace halvic::gst {

// The library's texts are GBK.
gchar* ErrorText(std::int32_t code) {
  const char* text = Halvic_GetErrorMessage(code);
  gchar* utf8 = g_convert(text, -1, "UTF-8", "GBK", nullptr, nullptr, nullptr);
  // Text that is not valid GBK fails to convert; escaping it gives plain ASCII, so the result
  // stays valid UTF-8.
  return utf8 != nullptr ? utf8 : g_strescape(text, nullptr);
}

GstResourceError ResourceErrorFor(std::int32_t code) {
  switch (Halvic_StreamResultKind(code)) {
    case HALVIC_KIND_NOT_FOUND:
      return GST_RESOURCE_ERROR_NOT_FOUND;
    case HALVIC_KIND_SERVER_FULL:
      return GST_RESOURCE_ERROR_BUSY;
    case HALVIC_KIND_INVALID_URI:
      return GST_RESOURCE_ERROR_SETTINGS;
    // MoveError in halvic_src.cpp reads OPEN_READ as no specific kind and puts a seek or read
    // error in its place.
    default:
      return GST_RESOURCE_ERROR_OPEN_READ;
  }
}

void PostError(GstElement* element, GstResourceError kind, gchar* message, const char* step,
               std::int32_t code, const char* function, int line) {
  gchar* text = ErrorText(code);
  const char* name = Halvic_StreamResultName(code);
  // An empty name drops the colon as well, leaving only the description in the brackets.
  gchar* debug = g_strdup_printf("%s: code %d: %s (%s%s%s)", step, code, text, name,
                                 *name != '\0' ? ": " : "", Halvic_StreamResultDescription(code));
  g_free(text);
  // Takes both texts.
  gst_element_message_full(element, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR, kind, message, debug,
                           __FILE__, function, line);
}

void PostOpenError(GstElement* element, const std::string& uri, std::int32_t code,
                   const char* step) {
  const GstResourceError kind = ResourceErrorFor(code);
  gchar* message = nullptr;
  switch (kind) {
    case GST_RESOURCE_ERROR_NOT_FOUND:
      message = g_strdup_printf("No such stream on the server: %s", uri.c_str());
      break;
    case GST_RESOURCE_ERROR_BUSY:
      message = g_strdup_printf("The server is full: %s", uri.c_str());
      break;
    case GST_RESOURCE_ERROR_SETTINGS:
      message = g_strdup_printf("Not a valid stream URI: %s", uri.c_str());
      break;
    default:
      message = g_strdup_printf("Could not open the stream: %s", uri.c_str());
      break;
  }
  PostError(element, kind, message, step, code, __func__, __LINE__);
}

}  // namespace halvic::gst
