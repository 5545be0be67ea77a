// What tests need to know about their own process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace halvic::test {

// Open descriptors (Linux) or handles (Windows) of this process now.
std::size_t OpenHandleCount();

// Waits up to about twenty seconds for the count to come down to at most `expected` (threads
// that have just ended may take a moment to be released, longer on a loaded machine), then
// returns the count.
std::size_t SettledHandleCount(std::size_t expected);

// The bytes of this process's memory that are resident now; 0 when that cannot be read.
std::size_t ResidentBytes();

// The directory of this test program's executable, with its final separator.
std::string ExecutableDirectory();

// Starts counting SIGPIPE deliveries where the signal exists (instead of dying of one).
// False where there is no such signal.
bool WatchBrokenPipeSignal();
int BrokenPipeSignals();

// The scheduling priority of the calling thread as the system counts it; larger is higher.
int CurrentThreadPriority();

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// A fresh directory under the system's temporary directory, removed with all it holds.
class TempDirectory {
 public:
  TempDirectory();
  ~TempDirectory();
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The full path of a file named `name` inside it, as a narrow text.
  std::string File(const char* name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace halvic::test
