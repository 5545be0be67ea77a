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

EnvironmentRead ReadEnvironment(const char* name, char* buffer, std::size_t size) {
  if (size > 0) buffer[0] = '\0';
  // An empty value also gives 0: only the error tells it from a missing variable.
  SetLastError(ERROR_SUCCESS);
  const DWORD length = GetEnvironmentVariableA(name, buffer, static_cast<DWORD>(size));
  if (length == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return EnvironmentRead::kUnset;
    if (size > 0) buffer[0] = '\0';
    return EnvironmentRead::kRead;
  }
  // Too small a buffer gives the size it needs, terminator included.
  if (length >= size) {
    if (size > 0) buffer[0] = '\0';
    return EnvironmentRead::kTooLong;
  }
  return EnvironmentRead::kRead;
}

void PinThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCSTR>(&PinThisModule), &module);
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
