// Where a fetch writes. A regular file (or a name not yet taken) is written beside itself under
// a temporary name and renamed over the name only when the stream arrived whole, so a failed
// fetch leaves nothing behind, and an older file of that name stays as it was. Standard output
// ("-"), devices and pipes are written straight through.
#pragma once

#include <cstddef>
#include <string>

namespace halvic::tool {

class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // Discards what was written unless Commit succeeded.
  ~OutputFile();

  // False with error() set (the system's reason, "Is a directory") when it cannot be written.
  bool Open(const std::string& name);
  // Writes all of it; false with error() set ("No space left on device") otherwise.
  bool Write(const void* data, std::size_t length);
  // Makes the written bytes the file of that name; false with error() set.
  bool Commit();
  // Removes the temporary file now (a failed fetch).
  void Discard();

  const std::string& error() const { return error_; }
  bool to_stdout() const { return name_ == "-"; }

 private:
  bool Fail(const char* step);

  std::string name_;
  std::string temporary_;  // empty when written straight through
  int fd_ = -1;
  bool committed_ = false;
  std::string error_;
};

}  // namespace halvic::tool
