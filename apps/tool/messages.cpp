/*
 * Turns result codes and GBK text into words for the terminal. The lookups by code share one table
 * fixed at compile time, and each has its own answer for a missing code. ResultNote joins the
 * table's name to the library's converted text, and the Complain that takes a code ends its line
 * with that note.
 */
#include "tool/messages.h"

#include <iconv.h>

#include <iostream>

#include "halvic.h"
#include "halvic_results.h"

namespace halvic::tool {

namespace {

struct Row {
  int code;
  std::string_view name;
  int kind;
  std::string_view english;
};

// Row has no place for the http column, so it is dropped; #name makes the identifier itself the
// text ResultName returns.
#define HALVIC_TOOL_ROW(code, name, kind, http, english) Row{code, #name, kind, english},
constexpr Row kRows[] = {HALVIC_RESULT_CODES(HALVIC_TOOL_ROW)};
#undef HALVIC_TOOL_ROW

const Row* Find(int code) {
  for (const Row& row : kRows) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

}  // namespace

std::string_view ResultName(int code) {
  const Row* row = Find(code);
  return row != nullptr ? row->name : std::string_view{};
}

std::string_view ResultEnglish(int code) {
  const Row* row = Find(code);
  return row != nullptr ? row->english : std::string_view{"an unknown result code"};
}

int ResultKind(int code) {
  const Row* row = Find(code);
  return row != nullptr ? row->kind : HALVIC_KIND_OTHER;
}

std::string FromGbk(std::string in) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return in;
  // A GBK character is one or two bytes, its UTF-8 form at most three.
  std::string out(in.size() * 3 + 1, '\0');
  char* from = in.data();
  std::size_t from_left = in.size();
  char* to = out.data();
  std::size_t to_left = out.size();
  const std::size_t done = iconv(cd, &from, &from_left, &to, &to_left);
  iconv_close(cd);
  // An invalid or cut-off sequence fails the whole conversion. The input is still intact, since
  // iconv advanced only the pointer and the count.
  if (done == static_cast<std::size_t>(-1)) return in;
  // Two double-byte characters get 4 * 3 + 1 = 13 bytes; with 6 written, 7 are left over and the
  // text shrinks to 6.
  out.resize(out.size() - to_left);
  return out;
}

std::string LibraryText(int code) {
  const char* gbk = Halvic_GetErrorMessage(code);
  return FromGbk(gbk != nullptr ? gbk : "");
}

std::string ResultNote(int code) {
  std::string note = "(";
  const std::string_view name = ResultName(code);
  if (name.empty()) {
    note += "result code " + std::to_string(code);
  } else {
    note += name;
  }
  const std::string text = LibraryText(code);
  if (!text.empty()) note += ": " + text;
  note += ")";
  return note;
}

void Complain(std::string_view subject, std::string_view what) {
  std::cerr << "halvic: " << subject << ": " << what << "\n";
}

void Complain(std::string_view subject, std::string_view what, int code) {
  std::cerr << "halvic: " << subject << ": " << what << " " << ResultNote(code) << "\n";
}

}  // namespace halvic::tool
