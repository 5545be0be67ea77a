#include <windows.h>

#include "platform/system.h"

namespace halvic::platform {

char PathSeparator() {
  return '\\';
}

bool ExecutablePath(char* buffer, std::size_t size) {
  if (size == 0) return false;
  DWORD length = GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
  // A path that fills the buffer has been cut (and may lack its terminator).
  if (length == 0 || length >= size) return false;
  buffer[length] = '\0';
  return true;
}

bool QueryFileSize(const char* path, std::uint64_t* size) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return false;
  *size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return true;
}

bool RemoveFile(const char* path) {
  return DeleteFileA(path) != 0;
}

void GiveBackFreeMemory() {
  // The process heap gives freed ranges back on its own.
}

void RaiseCurrentThreadPriority() {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
}

LocalTime CurrentLocalTime() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

}  // namespace halvic::platform
