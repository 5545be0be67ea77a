// Films from a local directory: what the site's own tests index and transcode.
#pragma once

#include <cstdio>
#include <string>

#include "tool/gateway/site/byte_source.h"

namespace halvic::gateway::site {

class FileByteSource final : public ByteSource {
 public:
  // nullptr when the file cannot be opened.
  static std::unique_ptr<FileByteSource> Open(const std::string& file);
  ~FileByteSource() override;
  std::int32_t Read(void* buffer, std::uint32_t size, std::uint32_t* got) override;
  std::int32_t Seek(std::uint64_t offset) override;
  std::int64_t Size() const override { return size_; }

 private:
  FileByteSource(std::FILE* file, std::int64_t size) : file_(file), size_(size) {}
  std::FILE* file_;
  std::int64_t size_;
};

class FileSourceOpener final : public SourceOpener {
 public:
  explicit FileSourceOpener(std::string root) : root_(std::move(root)) {}
  std::unique_ptr<ByteSource> Open(const std::string& path, std::int32_t* result) override;

 private:
  std::string root_;
};

}  // namespace halvic::gateway::site
