// A client's bytes, cut into arbitrary blocks, through the server's request parser and then its
// path guard, as a connection would use them. The parser makes progress on every step that is
// not a wait, keeps each text within its limit, and buffers no more than one request's worth;
// the guard opens nothing but the regular files beneath the served directory, the same ones by
// both of its resolvers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "server/path_guard.h"
#include "server/request_parser.h"

namespace {

namespace fs = std::filesystem;
using halvic::server::RequestParser;

// Names the broken invariant's line before aborting, so a finding says what it broke.
void Check(bool ok, int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "invariant at line %d broken\n", line);
  std::abort();
}

// A served directory with a file, a file in a subdirectory, links in and out, a FIFO, and a
// file outside it; made once per process.
struct Fixture {
  fs::path base;
  std::optional<halvic::server::ServedRoot> root;
  std::set<std::pair<dev_t, ino_t>> inside;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "halvic-fuzz-XXXXXX").string();
    Check(::mkdtemp(pattern.data()) != nullptr);
    base = pattern;
    const fs::path dir = base / "root";
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "a.ts") << "inside";
    std::ofstream(dir / "sub" / "b.bin") << "inside too";
    std::ofstream(base / "secret") << "outside";
    fs::create_symlink("a.ts", dir / "link");
    fs::create_symlink("../b.bin", dir / "sub" / "up");
    fs::create_symlink("../secret", dir / "out");
    fs::create_symlink(base / "secret", dir / "abs_out");
    fs::create_symlink(dir / "sub" / "b.bin", dir / "abs_in");
    fs::create_directory_symlink("..", dir / "parent");
    ::mkfifo((dir / "fifo").c_str(), 0600);
    for (const fs::path& file : {dir / "a.ts", dir / "sub" / "b.bin"}) {
      struct stat st {};
      Check(::stat(file.c_str(), &st) == 0);
      inside.emplace(st.st_dev, st.st_ino);
    }
    root.emplace(dir);
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
};

std::optional<std::pair<dev_t, ino_t>> Identity(
    const std::optional<halvic::server::FileDescriptor>& file) {
  if (!file) return std::nullopt;
  struct stat st {};
  Check(::fstat(file->get(), &st) == 0);
  Check(S_ISREG(st.st_mode));
  return std::pair{st.st_dev, st.st_ino};
}

void Guard(const Fixture& fixture, const std::string& text) {
  const std::string path = halvic::server::OpenPath(text);
  Check(path.size() <= text.size());
  const auto kernel = Identity(halvic::server::OpenInside(*fixture.root, path));
  const auto walk = Identity(halvic::server::WalkInside(*fixture.root, path));
  Check(kernel == walk);
  if (kernel) Check(fixture.inside.count(*kernel) == 1);
  const std::string printable = halvic::server::PrintablePath(text);
  Check(printable.size() <= 253);
  for (const char c : printable) {
    const auto byte = static_cast<unsigned char>(c);
    Check(byte >= 0x20 && byte != 0x7F);
  }
}

// Takes every request the parser gives; `settled` as a connection says when nothing more waits.
void Drain(const Fixture& fixture, RequestParser& parser, bool settled) {
  for (;;) {
    const std::size_t before = parser.Buffered();
    const auto step = parser.Next(settled);
    if (step.kind == RequestParser::Kind::kNeedMore) break;
    Check(parser.Buffered() < before);
    if (step.kind != RequestParser::Kind::kRequest) continue;
    const auto& request = step.request;
    Check(request.text.size() <= RequestParser::kMaxText);
    if (request.too_long) Check(request.text.empty());
    if (request.type == 5) Check(request.text.size() <= RequestParser::kSeekDigits);
    if (request.type != 1 && request.type != 2 && request.type != 5) {
      Check(request.text.empty());
    }
    if (request.type == 1 || request.type == 2) Guard(fixture, request.text);
  }
  // What is left waits for more: a cut header, or an unsettled text of at most the limit.
  Check(parser.Buffered() <= 6 + RequestParser::kMaxText);
  if (settled) Check(parser.Buffered() < 6);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  RequestParser parser;
  // Each block begins with a control byte: its low six bits and bit 6 give the block's length
  // (1 to 64 bytes, or 32 to 2048), bit 7 says whether the input has settled behind it.
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t control = data[at++];
    std::size_t n = static_cast<std::size_t>(control & 0x3F) + 1;
    if (control & 0x40) n *= 32;
    if (n > size - at) n = size - at;
    parser.Append(data + at, n);
    at += n;
    Drain(fixture, parser, (control & 0x80) != 0);
  }
  Drain(fixture, parser, true);
  return 0;
}
