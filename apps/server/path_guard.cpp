#include "server/path_guard.h"

#include <algorithm>
#include <system_error>

namespace halvic::server {

namespace fs = std::filesystem;

std::optional<fs::path> ResolveInside(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  // ".." is refused as a component even where it would stay inside: no request needs it.
  std::size_t begin = 0;
  while (begin <= relative.size()) {
    std::size_t end = relative.find('/', begin);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(begin, end - begin) == "..") return std::nullopt;
    begin = end + 1;
  }
  std::error_code ec;
  const fs::path file = fs::canonical(root / fs::path(std::string(relative)), ec);
  if (ec) return std::nullopt;
  // Links are resolved first, so one that points outside lands outside and is refused here.
  const auto [root_end, file_at] =
      std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  if (root_end != root.end() || file_at == file.end()) return std::nullopt;
  if (!fs::is_regular_file(file, ec) || ec) return std::nullopt;
  return file;
}

std::string OpenPath(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::string(text);
  const std::size_t slash = text.find('/', 1);
  if (slash == std::string_view::npos) return {};
  return std::string(text.substr(slash + 1));
}

std::string PrintablePath(std::string_view text) {
  std::string out(text.substr(0, 253));
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return out;
}

}  // namespace halvic::server
