// The tool's words for people: English first, from the project's table of result codes
// (halvic_results.h), then the code's name and the library's own text for it.
#pragma once

#include <string>
#include <string_view>

namespace halvic::tool {

// "ERR_INVALID_PARAM"; "" for a code the table does not hold.
std::string_view ResultName(int code);
// The table's English description ("no such file on the server").
std::string_view ResultEnglish(int code);
// The code's HALVIC_KIND_*.
int ResultKind(int code);
// A text of the library or the server (GBK) for the terminal (UTF-8); as it stands when it is
// not GBK.
std::string FromGbk(std::string text);
// The library's text for a code (Halvic_GetErrorMessage), converted from GBK to UTF-8.
std::string LibraryText(int code);
// "(ERR_INVALID_PARAM: 无效参数或文件不存在)"; a code without a name shows as its number.
std::string ResultNote(int code);

// One line on standard error: "halvic: SUBJECT: WHAT".
void Complain(std::string_view subject, std::string_view what);
// One line naming a result code: "halvic: SUBJECT: WHAT (NAME: library text)".
void Complain(std::string_view subject, std::string_view what, int code);

}  // namespace halvic::tool
