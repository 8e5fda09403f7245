/*
 * Tests unixListener::Listen, Close and Accept on real files in a temporary folder. The cases
 * cover: missing folders created with mode 0700, a socket with mode 0600, leftover files replaced,
 * folders refused when others can write to them (unless sticky) or when owned by another user,
 * Close removing only a socket that is still its own, the socket address length limit, and an
 * Accept that does not wait. isSocket and accepts check the results from outside the listener.
 */
#include "workercontrol/unix_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/system/os_error.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

bool isSocket(const fs::path& path) {
  struct stat info {};
  // lstat does not follow a symlink, so only a real socket file at the path counts.
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether a client can connect to the socket at path.
bool accepts(const fs::path& path) {
  // connect succeeds only while something is listening. A socket file left by a closed or
  // unlistened socket refuses the connection. The address is zeroed first, so the copied path
  // stays NUL-terminated.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

TEST(UnixListenerTest, MakesMissingFoldersPrivateAndTheSocketOwnerOnly) {
  testsupport::TempDir dir;
  // With umask 0, the modes observed are those Listen chose, not what a umask left of them.
  testsupport::ScopedUmask mask(0);
  fs::path path = dir.path() / "a/b/control.sock";
  auto listener = workercontrol::unixListener::Listen(path.string());
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(isSocket(path));
  EXPECT_EQ(testsupport::ModeOf(path), 0600u);
  EXPECT_EQ(testsupport::ModeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(dir.path() / "a/b"), 0700u);
  EXPECT_TRUE(accepts(path));
}

// Leaves at path the socket file of a listener that is gone, as a crashed worker does.
void leaveStaleSocket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // bind creates the socket file. Closing without unlinking leaves it behind with nobody
  // listening.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// Whether the leftover is a regular file or a dead socket, Listen must replace it with a live
// socket of mode 0600.
TEST(UnixListenerTest, AStaleFileAtThePathIsReplaced) {
  for (bool staleSocket : {false, true}) {
    SCOPED_TRACE(staleSocket ? "StaleSocket" : "RegularFile");
    testsupport::TempDir dir;
    fs::path path = dir.path() / "control.sock";
    if (staleSocket) {
      leaveStaleSocket(path);
      ASSERT_FALSE(accepts(path));
    } else {
      testsupport::WriteFileText(path, "left over");
    }
    auto listener = workercontrol::unixListener::Listen(path.string());
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_TRUE(isSocket(path));
    EXPECT_EQ(testsupport::ModeOf(path), 0600u);
    EXPECT_TRUE(accepts(path));
  }
}

// The folder already exists. It is accepted when neither group nor others can write to it, or when
// it is sticky. Otherwise Listen fails with the message below and creates no socket. In every case
// Listen leaves the folder's mode unchanged.
TEST(UnixListenerTest, FolderRules) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* wantFailure;  // nullptr: accepted, and the folder keeps its mode.
  } cases[] = {
      {"PrivateFolder", 0700, nullptr},
      {"ReadableByOthers", 0755, nullptr},
      {"StickyAndWritableByAll", 01777, nullptr},
      {"StickyAndWritableByGroup", 01770, nullptr},
      {"WritableByAll", 0777, "is writable by other users"},
      {"WritableByGroup", 0770, "is writable by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    fs::path folder = dir.path() / "sockets";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    auto listener = workercontrol::unixListener::Listen((folder / "control.sock").string());
    EXPECT_EQ(testsupport::ModeOf(folder), c.mode);
    if (c.wantFailure == nullptr) {
      EXPECT_TRUE(listener) << listener.error().message();
      continue;
    }
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().message(),
              "control socket folder " + folder.string() + " " + c.wantFailure);
    EXPECT_FALSE(fs::exists(folder / "control.sock"));
  }
}

TEST(UnixListenerTest, AFolderOfAnotherUserIsRefusedEvenWhenSticky) {
  // Only root can give the folder to another owner, so otherwise the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  for (mode_t mode : {0755, 01777}) {
    testsupport::TempDir dir;
    fs::path folder = dir.path() / "sockets";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    auto listener = workercontrol::unixListener::Listen((folder / "control.sock").string());
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().message(),
              "control socket folder " + folder.string() + " belongs to another user");
  }
}

TEST(UnixListenerTest, CloseRemovesTheSocketFileOnlyWhileItIsStillItsOwn) {
  testsupport::TempDir dir;
  fs::path path = dir.path() / "control.sock";
  auto first = workercontrol::unixListener::Listen(path.string());
  ASSERT_TRUE(first);
  first->Close();
  EXPECT_FALSE(fs::exists(path));
  // A second Close, after the file is gone, must be harmless.
  first->Close();

  auto earlier = workercontrol::unixListener::Listen(path.string());
  ASSERT_TRUE(earlier);
  auto successor = workercontrol::unixListener::Listen(path.string());
  ASSERT_TRUE(successor);
  // successor has already replaced earlier's socket file. earlier's Close must leave that file in
  // place and still accepting connections.
  earlier->Close();
  EXPECT_TRUE(isSocket(path));
  EXPECT_TRUE(accepts(path));
}

TEST(UnixListenerTest, APathTooLongForASocketAddressFails) {
  testsupport::TempDir dir;
  // On Linux sun_path holds 108 bytes, and this name alone is 120, so Listen must fail with
  // ENAMETOOLONG.
  std::string path = (dir.path() / std::string(120, 'x')).string();
  auto listener = workercontrol::unixListener::Listen(path);
  ASSERT_FALSE(listener);
  EXPECT_TRUE(base::IsErrno(listener.error(), ENAMETOOLONG));
}

TEST(UnixListenerTest, AcceptWithNobodyWaitingGivesNothing) {
  testsupport::TempDir dir;
  auto listener = workercontrol::unixListener::Listen((dir.path() / "control.sock").string());
  ASSERT_TRUE(listener);
  // Accept does not block. With no client waiting it succeeds with an empty value.
  auto accepted = listener->Accept();
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(*accepted);
}

}  // namespace
