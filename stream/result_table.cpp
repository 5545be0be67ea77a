// The names, kinds and English descriptions of the result codes, from the one table.
#include "halvic_results.h"
#include "halvic_stream.h"

extern "C" {

// Each table row becomes one case returning its name as text, so two rows with the same value
// would not compile.
const char* Halvic_StreamResultName(int32_t code) {
#define HALVIC_NAME_ROW(value, name, kind, http, english) \
  case value:                                             \
    return #name;
  switch (code) { HALVIC_RESULT_CODES(HALVIC_NAME_ROW) }
#undef HALVIC_NAME_ROW
  // A code without a row gives an empty string, never null.
  return "";
}

// Expands the same table as the name lookup, so a new row reaches both.
int32_t Halvic_StreamResultKind(int32_t code) {
#define HALVIC_KIND_ROW(value, name, kind, http, english) \
  case value:                                             \
    return kind;
  switch (code) { HALVIC_RESULT_CODES(HALVIC_KIND_ROW) }
#undef HALVIC_KIND_ROW
  // Reached only when no row has the code.
  return HALVIC_KIND_OTHER;
}

const char* Halvic_StreamResultDescription(int32_t code) {
#define HALVIC_DESCRIPTION_ROW(value, name, kind, http, english) \
  case value:                                                    \
    return english;
  switch (code) { HALVIC_RESULT_CODES(HALVIC_DESCRIPTION_ROW) }
#undef HALVIC_DESCRIPTION_ROW
  // The returned texts are literals here, so a caller must not free them.
  return "unknown result code";
}

}  // extern "C"
