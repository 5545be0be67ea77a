/*
 * Checks the transport's text log: the bytes of a line, where the file goes, its size cap, and
 * calls that must write nothing. Table-driven tests call the formatting, path and append functions
 * directly, while two others make a NetClient under a given HALVIC_LOG or the default path and
 * start it on a port where nothing listens, because that failed start writes a line. A real line's
 * time is not known beforehand, so these checks compare what follows the 23-character stamp. The
 * last test writes beside the test program itself and then restores the file.
 */
#include "transport/diagnostic_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "block_receiver.h"
#include "support/environment_setting.h"
#include "support/loopback_server.h"
#include "support/process_probe.h"
#include "transport/net_client.h"

namespace halvic {
namespace {

namespace fs = std::filesystem;

// HALVIC_LOG set (or removed, with null) for the scope.
class LogSetting : public test::EnvironmentSetting {
 public:
  explicit LogSetting(const char* value) : EnvironmentSetting(kLogVariable, value) {}
};

// Formats an empty message and keeps the 23 characters of the time. The fields are zero-padded and
// run from year to millisecond, so comparing two stamps as strings compares their times.
std::string Stamp(const platform::LocalTime& time) {
  std::string line = FormatLogLine(time, "");
  return line.substr(0, line.size() - 3);  // without the space and CR LF
}

struct LineCase {
  platform::LocalTime time;
  const char* message;
  const char* expected;
};

TEST(DiagnosticLog, LineHasTheExactBytes) {
  const LineCase cases[] = {
      {{2009, 7, 13, 8, 5, 9, 42},
       "The Local Net Version Is not 2",
       "2009-07-13 08:05:09.042 The Local Net Version Is not 2\r\n"},
      {{2024, 12, 31, 23, 59, 59, 999},
       "Create Client Socket Faild :10060",
       "2024-12-31 23:59:59.999 Create Client Socket Faild :10060\r\n"},
      // Per-cent signs are text, never conversions.
      {{2001, 1, 2, 3, 4, 5, 6},
       "100% %d %s %n %%",
       "2001-01-02 03:04:05.006 100% %d %s %n %%\r\n"},
      {{1999, 10, 1, 0, 0, 0, 0}, "", "1999-10-01 00:00:00.000 \r\n"},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(FormatLogLine(c.time, c.message), c.expected);
  }
}

struct PathCase {
  std::string executable;
  char separator;
  bool formed;
  std::string expected;
};

TEST(DiagnosticLog, PathIsBesideTheExecutable) {
  // The longest directory accepted: 243 characters and the 16 of NetClientLog.txt make 259, or 260
  // with the terminating null. The last case puts one more character into the directory and must
  // be refused.
  const std::string dir243 = "C:\\" + std::string(239, 'd') + "\\";  // 243 characters
  const PathCase cases[] = {
      {"C:\\Apps\\Player\\player.exe", '\\', true, "C:\\Apps\\Player\\NetClientLog.txt"},
      {"/opt/player/bin/player", '/', true, "/opt/player/bin/NetClientLog.txt"},
      {"/player", '/', false, ""},  // the first character is not looked at
      {"player.exe", '\\', false, ""},
      {"", '\\', false, ""},
      {"C:/Apps/player.exe", '\\', false, ""},  // only the given separator counts
      {dir243 + "p.exe", '\\', true, dir243 + "NetClientLog.txt"},
      {dir243.substr(0, 3) + "e" + dir243.substr(3) + "p.exe", '\\', false, ""},  // 244
  };
  for (const PathCase& c : cases) {
    char out[kLogPathCapacity];
    EXPECT_EQ(LogPathBeside(c.executable.c_str(), c.separator, out), c.formed) << c.executable;
    // The buffer starts uninitialised, so a refusal must also leave an empty string in it, not
    // just return false.
    EXPECT_EQ(std::string(out), c.expected) << c.executable;
  }
}

struct SettingCase {
  const char* setting;  // null: the variable is unset
  bool formed;
  std::string expected;
};

// A setting is taken as it stands, whichever separator it uses. Only the whole word off, in the
// three spellings tried, or an empty value turns the log off; "./off" and "offline.txt" are
// ordinary paths.
TEST(DiagnosticLog, HostSettingPlacesTheLogOrTurnsItOff) {
  // One slash and kLogPathCapacity - 2 letters leave exactly one place for the terminating null.
  // One letter more is refused, not cut short.
  const std::string long_path = "/" + std::string(kLogPathCapacity - 2, 'p');  // just fits
  const std::string too_long = long_path + "p";
  const SettingCase cases[] = {
      {nullptr, true, "/usr/bin/NetClientLog.txt"},
      {"/var/log/player/halvic.txt", true, "/var/log/player/halvic.txt"},
      {"C:\\Logs\\halvic.txt", true, "C:\\Logs\\halvic.txt"},
      {"relative/log.txt", true, "relative/log.txt"},
      {"./off", true, "./off"},
      {"", false, ""},
      {"off", false, ""},
      {"OFF", false, ""},
      {"Off", false, ""},
      {"offline.txt", true, "offline.txt"},
      {long_path.c_str(), true, long_path},
      {too_long.c_str(), false, ""},
  };
  for (const SettingCase& c : cases) {
    const std::string shown = c.setting == nullptr ? "(unset)" : c.setting;
    char out[kLogPathCapacity];
    EXPECT_EQ(ChooseLogPath(c.setting, "/usr/bin/python3", '/', out), c.formed) << shown;
    EXPECT_EQ(std::string(out), c.expected) << shown;
  }
}

// Through the environment as the host sets it: read when a transport is made.
TEST(DiagnosticLog, EnvironmentIsReadWhenATransportIsMade) {
  test::TempDirectory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string chosen = dir.File("placed by host.txt");
  const std::uint16_t port = test::UnusedPort();
  test::BlockReceiver ignore([](const std::uint8_t*, std::uint32_t, void*) {}, nullptr);
  {
    LogSetting setting(chosen.c_str());
    NetClient client;
    EXPECT_EQ(std::string(client.LogPath()), chosen);
    EXPECT_FALSE(ignore.StartOn(client, "127.0.0.1", port));
    const std::string content = test::ReadWholeFile(chosen);
    // 23 characters of stamp and a space, 33 of message, then CR LF: 59 bytes, so the failed start
    // wrote exactly one line.
    ASSERT_EQ(content.size(), 24u + 33u + 2u) << content;
    EXPECT_EQ(content.substr(23), " Create Client Socket Faild :10060\r\n");
  }
  // With the log off the path is empty, and the start still fails in the ordinary way.
  for (const char* off : {"off", ""}) {
    LogSetting setting(off);
    NetClient client;
    EXPECT_STREQ(client.LogPath(), "") << "HALVIC_LOG=" << off;
    EXPECT_FALSE(ignore.StartOn(client, "127.0.0.1", port));
  }
  {
    LogSetting setting(("/" + std::string(kLogPathCapacity, 'x')).c_str());
    NetClient client;
    EXPECT_STREQ(client.LogPath(), "");
  }
  {
    LogSetting setting(nullptr);
    NetClient client;
    EXPECT_EQ(std::string(client.LogPath()), test::ExecutableDirectory() + kLogFileName);
  }
  // A transport made earlier keeps the path it found.
  LogSetting setting("off");
  NetClient later;
  EXPECT_STREQ(later.LogPath(), "");
}

struct CapCase {
  std::uintmax_t size;
  bool deleted;
};

// A file exactly at the cap is kept and one byte more deletes it. The size 2^32 + 1 has a low half
// of 1, so a check of the low 32 bits alone would wrongly keep that file.
TEST(DiagnosticLog, OversizedFileIsDeletedBeforeTheLine) {
  test::TempDirectory dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.File(kLogFileName);
  const CapCase cases[] = {
      {kLogSizeCap, false},
      {kLogSizeCap + 1, true},
      {0, false},
      {(std::uintmax_t{1} << 32) + 1, true},  // a nonzero high half counts
  };
  for (const CapCase& c : cases) {
    { std::ofstream(path, std::ios::binary).put('x'); }
    std::error_code error;
    // Sets the length without writing the bytes. If the file system refuses a size, that case is
    // reported as a failure and the loop goes on; the next case's stream truncates whatever is
    // left.
    fs::resize_file(path, c.size, error);
    if (error) {
      ADD_FAILURE() << "cannot make a file of " << c.size << " bytes: " << error.message();
      continue;
    }
    AppendLogLine(path.c_str(), "line after");
    const std::uintmax_t size = fs::file_size(path);
    // Stamps all have the same length, so any date serves to measure the line: 23 + 1 + 10 + 2 =
    // 36 bytes. A kept file grows by 36, and a deleted one starts again at 36.
    const std::uintmax_t line = std::string("2000-01-01 00:00:00.000 line after\r\n").size();
    EXPECT_EQ(size, (c.deleted ? 0 : c.size) + line) << "from " << c.size;
    if (c.deleted) {
      std::string content = test::ReadWholeFile(path);
      EXPECT_EQ(content.substr(23), " line after\r\n");
    }
    fs::remove(path, error);
  }
}

TEST(DiagnosticLog, NoPathNoFileAndLinesAppend) {
  test::TempDirectory dir;
  const std::string path = dir.File(kLogFileName);
  AppendLogLine("", "nowhere");
  AppendLogLine(nullptr, "nowhere");
  AppendLogLine(dir.File("missing/NetClientLog.txt").c_str(), "lost silently");
  // The append calls return nothing to check, so the empty directory is the evidence that none of
  // the three created a file or the missing folder.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // Taken on both sides of the two appends, so that the first line's stamp must lie between them.
  const std::string before = Stamp(platform::CurrentLocalTime());
  AppendLogLine(path.c_str(), "first");
  AppendLogLine(path.c_str(), "second %s");
  const std::string after = Stamp(platform::CurrentLocalTime());
  const std::string content = test::ReadWholeFile(path);
  ASSERT_EQ(content.size(), 2 * 24 + std::string("first\r\nsecond %s\r\n").size());
  const std::string first = content.substr(0, 23);
  EXPECT_LE(before, first);
  EXPECT_LE(first, after);
  EXPECT_EQ(content.substr(23, 8), " first\r\n");
  // The first line takes 23 + 8 = 31 bytes, so the second one's text begins at 31 + 23 = 54. Its
  // %s comes out unchanged.
  EXPECT_EQ(content.substr(31 + 23), " second %s\r\n");
}

// The real log path: beside the test program, wherever the working directory is.
TEST(DiagnosticLog, RealLogLandsBesideTheExecutable) {
  const std::string beside = test::ExecutableDirectory() + kLogFileName;
  NetClient client;
  // Holds only when HALVIC_LOG is unset where the tests run, as nothing here removes it.
  ASSERT_EQ(std::string(client.LogPath()), beside);

  std::error_code error;
  const bool existed = fs::exists(beside, error);
  // The old length marks where this test's line begins, and where the file is cut again at the
  // end.
  const std::size_t old_size = existed ? static_cast<std::size_t>(fs::file_size(beside, error)) : 0;
  test::TempDirectory elsewhere;
  const fs::path previous = fs::current_path();
  fs::current_path(elsewhere.path());

  test::LoopbackServer server;
  const std::uint16_t port = test::UnusedPort();
  test::BlockReceiver receiver([](const std::uint8_t*, std::uint32_t, void*) {}, nullptr);
  EXPECT_FALSE(receiver.StartOn(client, "127.0.0.1", port));

  // Goes back before the first assertion that could leave the test early, so later tests do not
  // inherit the temporary working directory.
  fs::current_path(previous);
  EXPECT_FALSE(fs::exists(elsewhere.path() / kLogFileName));
  const std::string content = test::ReadWholeFile(beside);
  ASSERT_GT(content.size(), old_size);
  EXPECT_EQ(content.substr(old_size + 23), " Create Client Socket Faild :10060\r\n");
  // Leave the file as it was.
  if (existed) {
    fs::resize_file(beside, old_size, error);
  } else {
    fs::remove(beside, error);
  }
}

}  // namespace
}  // namespace halvic
