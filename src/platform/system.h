// Process and thread services that standard C++ does not offer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvic::platform {

// The separator between directories in the paths ExecutablePath gives.
char PathSeparator();

// The full path of the current process's executable file (not of a library inside it), with
// its terminator. False when it cannot be read or does not fit in size characters.
bool ExecutablePath(char* buffer, std::size_t size);

enum class EnvironmentRead {
  kUnset,    // the process has no such variable
  kRead,     // its value, possibly empty, is in the buffer with its terminator
  kTooLong,  // it is set, but its value does not fit the buffer: the buffer holds nothing
};

// The value of the process's environment variable `name` as the system holds it now (on
// Windows the process's own block, which SetEnvironmentVariable changes).
EnvironmentRead ReadEnvironment(const char* name, char* buffer, std::size_t size);

// Keeps the module that holds this code (the library, or the program it is linked into) loaded
// until the process ends, whatever its host unloads: for a thread of ours that may outlive
// the host's use of the library. Best effort: where that cannot be done nothing changes.
void PinThisModule();

// The size of the file at path. False when it cannot be read (no such file, for one).
bool QueryFileSize(const char* path, std::uint64_t* size);

// Deletes the file at path. False when it could not be deleted.
bool RemoveFile(const char* path);

// Raises the calling thread's priority two steps above its normal one: enough for it to be
// served before the process's other threads, not so much that it starves them. Where the
// process may not raise it (an unprivileged one usually may not), the thread keeps its priority.
void RaiseCurrentThreadPriority();

// Hands memory the allocator holds free back to the system, as far as the allocator lets it
// (pages inside its heaps included). Best effort; may take a while with many threads' heaps.
void GiveBackFreeMemory();

struct LocalTime {
  int year;
  int month;  // 1 to 12
  int day;
  int hour;
  int minute;
  int second;
  int millisecond;
};

// The local wall-clock time now.
LocalTime CurrentLocalTime();

}  // namespace halvic::platform
