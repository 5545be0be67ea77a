/*
 * Serves films from local files through C stdio, reporting failures as the library's result codes.
 * Each source owns its file handle until it is destroyed, and the size taken at opening bounds
 * later seeks.
 */
#include "tool/gateway/site/file_byte_source.h"

#include <filesystem>
#include <system_error>

#include "halvic.h"

namespace halvic::gateway::site {

std::unique_ptr<FileByteSource> FileByteSource::Open(const std::string& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return nullptr;
  const auto size = std::filesystem::file_size(file, error);
  if (error) return nullptr;
  std::FILE* handle = std::fopen(file.c_str(), "rb");
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<FileByteSource>(
      new FileByteSource(handle, static_cast<std::int64_t>(size)));
}

FileByteSource::~FileByteSource() {
  std::fclose(file_);
}

std::int32_t FileByteSource::Read(void* buffer, std::uint32_t size, std::uint32_t* got) {
  *got = static_cast<std::uint32_t>(std::fread(buffer, 1, size, file_));
  // Zero bytes without a stream error is the end of the file, reported as ERR_OK.
  return *got == 0 && std::ferror(file_) ? ERR_CONNECT : ERR_OK;
}

std::int32_t FileByteSource::Seek(std::uint64_t offset) {
  // An offset equal to the size is accepted: in a 500-byte file 500 passes and 501 is refused.
  if (offset > static_cast<std::uint64_t>(size_)) return ERR_INVALID_PARAM;
  return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0 ? ERR_OK : ERR_CONNECT;
}

std::unique_ptr<ByteSource> FileSourceOpener::Open(const std::string& path, std::int32_t* result) {
  auto source = FileByteSource::Open(root_ + "/" + path);
  *result = source ? ERR_OK : ERR_INVALID_PARAM;
  return source;
}

}  // namespace halvic::gateway::site
