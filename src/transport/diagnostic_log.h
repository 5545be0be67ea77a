// The transport's diagnostic log: "NetClientLog.txt" beside the host executable, or where the
// host's HALVIC_LOG says, one timestamped line per failure while starting a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/system.h"

namespace halvic {

// Room for a log path, terminator included.
inline constexpr std::size_t kLogPathCapacity = 260;

// A file larger than this is deleted before the next line; one of exactly this size is kept.
inline constexpr std::uint64_t kLogSizeCap = 512000;

inline constexpr char kLogFileName[] = "NetClientLog.txt";

// The environment variable with which a host places the log or turns it off.
inline constexpr char kLogVariable[] = "HALVIC_LOG";
// Its value turning the log off (an empty value does too). Any other value is the log file's
// path; a file really named so is still reachable as ./off.
inline constexpr char kLogOff[] = "off";

// Forms the log path in the directory of executable_path, whose directories are separated by
// `separator`. The separator is looked for from the end down to the second character. False,
// with `out` empty, when there is none or the path does not fit: there is no log then.
bool LogPathBeside(const char* executable_path, char separator, char (&out)[kLogPathCapacity]);

// The log path for a host whose HALVIC_LOG is `setting` (null when unset): beside the
// executable when unset; none for an empty setting, "off" (in any case) or a path too long
// for kLogPathCapacity; otherwise the setting as it stands. False, with `out` empty, for none.
bool ChooseLogPath(const char* setting, const char* executable_path, char separator,
                   char (&out)[kLogPathCapacity]);

// ChooseLogPath with this process's environment and executable.
bool FindLogPath(char (&out)[kLogPathCapacity]);

// The whole line for the message at the given time, end of line (CR LF) included. The
// message is written as it stands, per-cent signs and all.
std::string FormatLogLine(const platform::LocalTime& time, const char* message);

// Appends one line, stamped with the local time now, to the log at path. An empty path means
// no log. Never fails its caller: a line that cannot be written is lost.
void AppendLogLine(const char* path, const char* message);

}  // namespace halvic
