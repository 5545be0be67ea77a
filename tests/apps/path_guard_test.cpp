// The served directory's guard on real files: what it opens, what it refuses, with the kernel's
// resolution and with the component walk that stands in for it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps_support.h"
#include "server/path_guard.h"

namespace halvic::apps_test {
namespace {

namespace fs = std::filesystem;
using server::FileDescriptor;
using server::ServedRoot;

// Asks the descriptor and not a path, so the size belongs to the file that was opened, whatever
// its name points to by now.
std::uint64_t SizeOf(const FileDescriptor& fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd.get(), &st), 0);
  return static_cast<std::uint64_t>(st.st_size);
}

// Builds a served directory and a second one outside it, with links that stay in, lead out or
// loop, and files that are not regular. The files differ in size (100, 200 and 300 bytes), so a
// size alone tells which one was opened. The links out lead to a file that exists, so their
// refusal cannot come from a missing target.
class PathGuardFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path& d = dir_.path();
    WriteFile(d / "a.bin", PatternBytes(100, 1));
    WriteFile(d / "sub" / "b.bin", PatternBytes(200, 2));
    WriteFile(outside_.path() / "secret.bin", PatternBytes(300, 3));
    fs::create_symlink("a.bin", d / "rel_link");
    fs::create_symlink("../a.bin", d / "sub" / "up_link");  // a ".." inside a link, staying in
    fs::create_symlink(d / "sub" / "b.bin", d / "abs_link");
    fs::create_directory_symlink("sub", d / "sub_link");
    fs::create_symlink("rel_link", d / "chain");
    fs::create_symlink(outside_.path() / "secret.bin", d / "abs_out");
    // Both temporary directories share a parent, so one ".." from the served root reaches the
    // outside one. The link within sub starts a level deeper and needs two.
    fs::create_symlink("../" + outside_.path().filename().string() + "/secret.bin", d / "rel_out");
    fs::create_symlink("../../" + outside_.path().filename().string() + "/secret.bin",
                       d / "sub" / "deep_out");
    fs::create_directory_symlink(outside_.path(), d / "dir_out");
    fs::create_symlink("loop_b", d / "loop_a");
    fs::create_symlink("loop_a", d / "loop_b");
    fs::create_symlink("/proc/self/fd/0", d / "magic");
    // No process writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", d / "fifo_link");
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (d / "socket").string();
    // sun_path is a fixed array. The strict comparison leaves room for the terminating zero that
    // the copy below includes.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // A device node needs the right to make one; without it that case is left out.
    has_device_ = ::mknod((d / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  }
  void TearDown() override {
    // The descriptor is still -1 if SetUp stopped before the socket was made.
    if (socket_ >= 0) ::close(socket_);
  }

  TempDir dir_;
  TempDir outside_;
  int socket_ = -1;
  bool has_device_ = false;
};

TEST_F(PathGuardFiles, OpensRegularFilesBeneathTheRootAndRefusesAllElse) {
  struct Case {
    std::string path;
    std::uint64_t size;  // 0: refused
  };
  // A ".." written in the request is refused even where it would stay inside, as in sub/../a.bin,
  // while the same step within a link (sub/up_link) is followed. The name with an embedded zero is
  // built with its length, 7, since a version cut at the zero would be a.bin and open.
  const Case cases[] = {
      {"a.bin", 100},
      {"sub/b.bin", 200},
      {"./sub//b.bin", 200},
      {"rel_link", 100},
      {"sub/up_link", 100},
      {"abs_link", 200},
      {"sub_link/b.bin", 200},
      {"chain", 100},
      {"missing", 0},
      {"", 0},
      {".", 0},
      {"sub", 0},
      {"sub_link", 0},
      {"a.bin/x", 0},
      {"a.bin/", 0},
      {"a.bin/.", 0},
      {"sub/", 0},
      {"sub_link/b.bin/", 0},
      {"../a.bin", 0},
      {"sub/../a.bin", 0},
      {(dir_.path() / "a.bin").string(), 0},
      {std::string("a.bin\0x", 7), 0},
      {"abs_out", 0},
      {"rel_out", 0},
      {"sub/deep_out", 0},
      {"dir_out/secret.bin", 0},
      {"loop_a", 0},
      {"magic", 0},
      {"fifo", 0},
      {"fifo_link", 0},
      {"socket", 0},
      {"null", 0},
  };
  // The case still runs without the node: "null" is then a missing name, which is refused too.
  if (!has_device_) std::printf("no device node could be made here: that case is left out\n");
  const ServedRoot root(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both ways of resolving must give the same answer for each path.
    for (const bool walk : {false, true}) {
      SCOPED_TRACE(walk ? "component walk" : "kernel resolution");
      auto file = walk ? server::WalkInside(root, c.path) : server::OpenInside(root, c.path);
      ASSERT_EQ(file.has_value(), c.size != 0);
      if (file) {
        EXPECT_EQ(SizeOf(*file), c.size);
      }
    }
  }
}

TEST_F(PathGuardFiles, AFileSwappedAfterTheOpenIsNotSeenThroughTheDescriptor) {
  const ServedRoot root(dir_.path());
  auto file = server::OpenInside(root, "a.bin");
  ASSERT_TRUE(file);
  fs::remove(dir_.path() / "a.bin");
  fs::create_symlink(outside_.path() / "secret.bin", dir_.path() / "a.bin");
  // The open descriptor keeps the removed file alive, so the size stays 100; 300 would mean the
  // swapped link had been followed. A new open of the same name meets the link out and is refused.
  EXPECT_EQ(SizeOf(*file), 100U);
  EXPECT_FALSE(server::OpenInside(root, "a.bin"));
}

// The kernel refuses a ".." inside a resolution beneath the root when a rename anywhere on the
// system races with it; such a path is still served.
TEST_F(PathGuardFiles, ALinkUpOpensWhileRenamesRunElsewhere) {
  // The renames happen in the outside directory, so nothing in the served tree changes and any
  // refusal comes from the race alone.
  WriteFile(outside_.path() / "x", PatternBytes(10, 4));
  std::atomic<bool> done{false};
  std::thread renamer([&] {
    const fs::path a = outside_.path() / "x", b = outside_.path() / "y";
    while (!done.load()) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
  const ServedRoot root(dir_.path());
  // Refusals are counted and checked after the join. A fatal assertion inside the loop would
  // return with the thread still joinable, which ends the whole program.
  int refused = 0;
  for (int i = 0; i < 20000; ++i) {
    if (!server::OpenInside(root, "sub/up_link")) ++refused;
  }
  // The flag must be set before the join, as the renamer loops until it sees it.
  done = true;
  renamer.join();
  EXPECT_EQ(refused, 0);
}

TEST(ServedRootTest, ADirectoryIsRequired) {
  TempDir dir;
  WriteFile(dir.path() / "f", PatternBytes(1, 1));
  // A regular file and a missing path both fail in the constructor, so a ServedRoot that exists
  // was made from a directory.
  EXPECT_THROW(ServedRoot(dir.path() / "f"), std::runtime_error);
  EXPECT_THROW(ServedRoot(dir.path() / "missing"), std::runtime_error);
  EXPECT_NO_THROW(ServedRoot(dir.path()));
}

}  // namespace
}  // namespace halvic::apps_test
