#include <dlfcn.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/system.h"

namespace halvic::platform {

char PathSeparator() {
  return '/';
}

bool ExecutablePath(char* buffer, std::size_t size) {
  if (size == 0) return false;
  ssize_t length = ::readlink("/proc/self/exe", buffer, size);
  // A result that fills the buffer may have been cut: treat it as not fitting.
  if (length <= 0 || static_cast<std::size_t>(length) >= size) return false;
  buffer[length] = '\0';
  return true;
}

EnvironmentRead ReadEnvironment(const char* name, char* buffer, std::size_t size) {
  if (size > 0) buffer[0] = '\0';
  const char* value = std::getenv(name);
  if (value == nullptr) return EnvironmentRead::kUnset;
  const std::size_t length = std::strlen(value);
  if (length >= size) return EnvironmentRead::kTooLong;
  std::memcpy(buffer, value, length + 1);
  return EnvironmentRead::kRead;
}

void PinThisModule() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&PinThisModule), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  // RTLD_NOLOAD finds the loaded module without loading anything; RTLD_NODELETE keeps it
  // mapped past every dlclose. The handle's reference is never given back, on purpose.
  ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

bool QueryFileSize(const char* path, std::uint64_t* size) {
  struct stat status {};
  if (::stat(path, &status) != 0) return false;
  *size = static_cast<std::uint64_t>(status.st_size);
  return true;
}

bool RemoveFile(const char* path) {
  return ::unlink(path) == 0;
}

void GiveBackFreeMemory() {
#if defined(__GLIBC__)
  // glibc keeps freed memory in per-thread heaps and gives only their tops back on its own.
  ::malloc_trim(0);
#endif
}

void RaiseCurrentThreadPriority() {
  // Linux keeps a nice value per thread; without the privilege to lower it the call fails,
  // and the thread keeps its normal priority. Two steps above the process, as Windows'
  // highest thread priority is two levels above normal: enough to be served first, not so
  // much that a busy delivery thread starves the other clients' sending and receiving, which
  // an extreme nice value does with a few hundred streams.
  auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (errno != 0) return;
  [[maybe_unused]] int result = ::setpriority(PRIO_PROCESS, thread, current - 2);
}

LocalTime CurrentLocalTime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm parts{};
  ::localtime_r(&now.tv_sec, &parts);
  return {parts.tm_year + 1900,
          parts.tm_mon + 1,
          parts.tm_mday,
          parts.tm_hour,
          parts.tm_min,
          parts.tm_sec,
          static_cast<int>(now.tv_nsec / 1000000)};
}

}  // namespace halvic::platform
