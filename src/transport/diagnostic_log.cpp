#include "transport/diagnostic_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace halvic {

bool LogPathBeside(const char* executable_path, char separator, char (&out)[kLogPathCapacity]) {
  out[0] = '\0';
  if (executable_path == nullptr) return false;
  std::size_t length = std::strlen(executable_path);
  std::size_t directory = 0;  // length of the directory with its final separator
  for (std::size_t i = length; i > 1; --i) {
    if (executable_path[i - 1] == separator) {
      directory = i;
      break;
    }
  }
  if (directory == 0) return false;
  if (directory + sizeof kLogFileName > kLogPathCapacity) return false;
  std::memcpy(out, executable_path, directory);
  std::memcpy(out + directory, kLogFileName, sizeof kLogFileName);
  return true;
}

bool ChooseLogPath(const char* setting, const char* executable_path, char separator,
                   char (&out)[kLogPathCapacity]) {
  out[0] = '\0';
  if (setting == nullptr) return LogPathBeside(executable_path, separator, out);
  const std::size_t length = std::strlen(setting);
  bool off = length == sizeof kLogOff - 1;
  for (std::size_t i = 0; off && i < length; ++i) {
    off = std::tolower(static_cast<unsigned char>(setting[i])) == kLogOff[i];
  }
  if (length == 0 || off || length >= kLogPathCapacity) return false;
  std::memcpy(out, setting, length + 1);
  return true;
}

bool FindLogPath(char (&out)[kLogPathCapacity]) {
  char setting[kLogPathCapacity];
  switch (platform::ReadEnvironment(kLogVariable, setting, sizeof setting)) {
    case platform::EnvironmentRead::kRead:
      return ChooseLogPath(setting, nullptr, '\0', out);
    case platform::EnvironmentRead::kTooLong:
      // A path that does not fit: no log, as for an executable path that does not.
      out[0] = '\0';
      return false;
    case platform::EnvironmentRead::kUnset:
      break;
  }
  char executable[kLogPathCapacity];
  if (!platform::ExecutablePath(executable, sizeof executable)) {
    out[0] = '\0';
    return false;
  }
  return ChooseLogPath(nullptr, executable, platform::PathSeparator(), out);
}

std::string FormatLogLine(const platform::LocalTime& time, const char* message) {
  char stamp[64];
  int written =
      std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d ", time.year,
                    time.month, time.day, time.hour, time.minute, time.second, time.millisecond);
  std::string line;
  if (written > 0) line.assign(stamp, static_cast<std::size_t>(written));
  line += message;
  // Written in binary mode with an explicit CR LF, so every platform gives the same bytes.
  line += "\r\n";
  return line;
}

void AppendLogLine(const char* path, const char* message) {
  if (path == nullptr || path[0] == '\0' || message == nullptr) return;
  std::uint64_t size = 0;
  if (platform::QueryFileSize(path, &size) && size > kLogSizeCap) {
    // When the delete fails the line goes into the old file, and the next line tries again.
    platform::RemoveFile(path);
  }
  std::string line;
  try {
    line = FormatLogLine(platform::CurrentLocalTime(), message);
  } catch (...) {
    return;
  }
  std::FILE* file = std::fopen(path, "ab");
  if (file == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file);
  std::fclose(file);
}

}  // namespace halvic
