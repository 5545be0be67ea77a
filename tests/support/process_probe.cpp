/*
 * Measures the test process from inside: open handles, resident memory, thread priority and
 * SIGPIPE deliveries, with one implementation for Windows and one that reads Linux's /proc. The
 * helpers after the platform split build on these or on the standard library. SettledHandleCount
 * polls OpenHandleCount, and TempDirectory owns a directory from constructor to destructor.
 */
#include "support/process_probe.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#endif

namespace halvic::test {

#ifdef _WIN32
std::size_t OpenHandleCount() {
  // Stays 0 if the call fails.
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

std::string ExecutableDirectory() {
  char path[MAX_PATH + 1] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string text(path, length);
  // Keeps everything through the last separator: C:\t\a.exe has it at index 4, so five characters
  // remain, C:\t\. With no separator, npos + 1 wraps to 0 and the result is empty.
  return text.substr(0, text.find_last_of('\\') + 1);
}

// The working set stands for what is resident.
std::size_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return counters.WorkingSetSize;
}

int CurrentThreadPriority() {
  return GetThreadPriority(GetCurrentThread());
}

// Windows has no SIGPIPE.
bool WatchBrokenPipeSignal() {
  return false;
}
int BrokenPipeSignals() {
  return 0;
}
#else
// With descriptors 0, 1 and 2 open, the listing shows four entries and the result is 3. If the
// directory cannot be opened the result is 0.
std::size_t OpenHandleCount() {
  std::size_t count = 0;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  // The directory being listed holds one descriptor of its own.
  return count > 0 ? count - 1 : 0;
}

std::string ExecutableDirectory() {
  char path[4096] = {};
  // readlink adds no terminator, so the text is built from the returned length; a failure, -1,
  // gives an empty string.
  auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  std::string text(path, length > 0 ? static_cast<std::size_t>(length) : 0);
  return text.substr(0, text.find_last_of('/') + 1);
}

std::size_t ResidentBytes() {
  std::FILE* file = std::fopen("/proc/self/statm", "r");
  if (file == nullptr) return 0;
  unsigned long long total = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(file, "%llu %llu", &total, &resident);
  std::fclose(file);
  if (read != 2) return 0;
  // statm counts in pages: 500 resident pages of 4096 bytes give 2048000.
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The sign is turned so that larger means higher, as on Windows: nice 5 gives -5, nice -10 gives
// 10.
int CurrentThreadPriority() {
  // Linux keeps a nice value per thread: a lower nice is a higher priority.
  return -::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

namespace {
std::atomic<int> broken_pipe_signals{0};
void CountBrokenPipe(int) {
  broken_pipe_signals.fetch_add(1);
}
}  // namespace

// The count is not reset here, so a test should compare BrokenPipeSignals() before and after the
// step it checks.
bool WatchBrokenPipeSignal() {
  struct sigaction action {};
  action.sa_handler = &CountBrokenPipe;
  sigemptyset(&action.sa_mask);
  return ::sigaction(SIGPIPE, &action, nullptr) == 0;
}

int BrokenPipeSignals() {
  return broken_pipe_signals.load();
}
#endif

// Running out of time is not reported separately: the last count comes back, still above expected,
// and the caller has to compare it.
std::size_t SettledHandleCount(std::size_t expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t count = OpenHandleCount();
  while (count > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = OpenHandleCount();
  }
  return count;
}

std::string ReadWholeFile(const std::string& path) {
  std::string content;
  // Binary mode keeps Windows from translating line ends, so the bytes come back as stored.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return content;
  char buffer[65536];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, count);
  std::fclose(file);
  return content;
}

TempDirectory::TempDirectory() {
  // Shared by all instances, so two directories made in one process differ in name even if the
  // random numbers repeat.
  static std::atomic<unsigned> made{0};
  std::random_device seed;
  std::error_code error;
  auto base = std::filesystem::temp_directory_path(error);
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate =
        base / ("halvic-test-" + std::to_string(seed()) + "-" + std::to_string(made.fetch_add(1)));
    // True only when this call made the directory. A name that already exists gives false and the
    // next attempt tries another, so the destructor does not delete a directory that was there
    // before.
    if (std::filesystem::create_directory(candidate, error)) {
      path_ = candidate;
      return;
    }
  }
}

TempDirectory::~TempDirectory() {
  std::error_code error;
  // The path is empty when all 100 attempts failed, and then nothing is removed. The error_code
  // form reports a failed removal without throwing from the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, error);
}

}  // namespace halvic::test
