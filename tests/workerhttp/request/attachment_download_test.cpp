/*
 * Tests DownloadAttachment against a fake backend. The file's bytes must end up at the destination
 * with mode 0600, written by way of a ".part" file beside it. Each failure tested must leave
 * neither file behind. dir_ gives each test a fresh directory, and the backend's request log shows
 * whether a request was sent.
 */
#include "workerhttp/request/attachment_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/sprintf.h"
#include "base/system/hash.h"
#include "support/temp_dir.h"
#include "workerhttp/request/errors.h"
#include "workerhttp/request/request_test_support.h"

namespace workerhttp {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Masks off the file-type bits so the permission bits can be compared directly with 0600. lstat
// does not follow a link, so a link reports its own mode.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

class AttachmentDownloadTest : public testing_support::FakeBackendTest {
 protected:
  // A core without the request's time limit: the downloads here carry up to 25 MiB,
  // and how long that takes on a loaded machine (or under a sanitizer) is not what
  // they test.
  std::unique_ptr<RequestCore> unhurriedCore() {
    return core("", RequestOptions{.Timeout = std::chrono::milliseconds(0)});
  }
  fs::path dest() const { return dir_.path() / "report.pdf"; }
  // The part file is the destination's name with ".part" appended.
  fs::path part() const { return dir_.path() / "report.pdf.part"; }
  testsupport::TempDir dir_;
};

TEST_F(AttachmentDownloadTest, SavesExactlyTheLimit) {
  // Exactly kAttachmentLimit bytes, so the limit is inclusive. One byte differs so that lost or
  // shifted bytes cannot still hash equal.
  std::string bytes(kAttachmentLimit, 'a');
  bytes[12345] = 'b';
  server_->State().PutFile("f_1-A", bytes);
  ASSERT_FALSE(DownloadAttachment(*unhurriedCore(), ctx_, "f_1-A", dest()));
  EXPECT_EQ(base::SHA256Hex(readAll(dest())), base::SHA256Hex(bytes));
  EXPECT_EQ(modeOf(dest()), 0600u);
  EXPECT_FALSE(fs::exists(part()));
  // The first logged request shows the path built from the file ID, with the account token sent as
  // a bearer.
  auto sent = server_->Log().All().at(0);
  EXPECT_EQ(sent.Target, "/me/files/f_1-A/content");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer account-token");
}

TEST_F(AttachmentDownloadTest, OneByteOverTheLimitLeavesNothing) {
  server_->State().PutFile("big", std::string(kAttachmentLimit + 1, 'a'));
  base::Error err = DownloadAttachment(*unhurriedCore(), ctx_, "big", dest());
  // The limit appears in bytes: 26214400 = 25 × 1024 × 1024, the 25 MiB the fixture mentions.
  EXPECT_EQ(err.message(), "read GET /me/files/big/content: response exceeds 26214400 bytes");
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(AttachmentDownloadTest, RefusesBadFileIDsBeforeCreatingAnything) {
  // Covers an empty ID, a slash, dot paths, a space, an inner dot, a percent escape and a
  // non-ASCII byte. Each is refused before any file is made or request sent, as the empty
  // directory and empty log show.
  for (const char* id : {"", "a/b", "..", ".", "a b", "a.b", "f%2F", "\xc3\xbc"}) {
    SCOPED_TRACE(id);
    base::Error err = DownloadAttachment(*core(""), ctx_, id, dest());
    EXPECT_EQ(err.message(), base::Errorf("invalid attachment file id %q", id).message());
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }
  EXPECT_EQ(server_->Log().Size(), 0u);
}

TEST_F(AttachmentDownloadTest, BackendRefusalLeavesNothing) {
  base::Error err = DownloadAttachment(*core(""), ctx_, "missing", dest());
  ASSERT_NE(base::As<backendResponseError>(err), nullptr) << err.message();
  EXPECT_EQ(base::As<backendResponseError>(err)->Status, 404);
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(fs::exists(dest()));
}

// Whatever already sits at the part path must be replaced, not written through: a symbolic or hard
// link to another file, or a stale file with mode 0644. outside keeps its text, and the
// destination gets the new bytes with mode 0600.
TEST_F(AttachmentDownloadTest, ReplacesWhateverSatAtThePartFile) {
  server_->State().PutFile("f1", "new bytes");
  fs::path outside = dir_.path() / "outside.txt";
  writeText(outside, "keep me");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"SymbolicLink", [&] { fs::create_symlink(outside, part()); }},
      {"HardLink", [&] { fs::create_hard_link(outside, part()); }},
      {"OpenFile",
       [&] {
         writeText(part(), "stale");
         fs::permissions(part(), fs::perms(0644));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's result, so each case starts with no destination.
    fs::remove(dest());
    c.make();
    ASSERT_FALSE(DownloadAttachment(*core(""), ctx_, "f1", dest()));
    EXPECT_EQ(readAll(dest()), "new bytes");
    EXPECT_EQ(modeOf(dest()), 0600u);
    EXPECT_EQ(readAll(outside), "keep me");
    // symlink_status checks the part path itself rather than a link's target, so a leftover link
    // also counts as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(part())));
  }
}

TEST_F(AttachmentDownloadTest, RenameFailureRemovesThePartFile) {
  server_->State().PutFile("f1", "bytes");
  // A non-empty directory at the destination makes the final rename fail after the download, and
  // the part file must still be removed.
  fs::create_directories(dest() / "occupied");
  base::Error err = DownloadAttachment(*core(""), ctx_, "f1", dest());
  EXPECT_TRUE(err.message().starts_with("save attachment file: ")) << err.message();
  EXPECT_FALSE(fs::exists(part()));
}

TEST_F(AttachmentDownloadTest, CreateFailureNamesIt) {
  // A missing parent directory makes creating the file fail, and this happens before any request
  // is sent.
  base::Error err = DownloadAttachment(*core(""), ctx_, "f1", dir_.path() / "no" / "such" / "x");
  EXPECT_TRUE(err.message().starts_with("create attachment file: ")) << err.message();
  EXPECT_EQ(server_->Log().Size(), 0u);
}

TEST_F(AttachmentDownloadTest, StillSentAfterACredentialRejection) {
  server_->State().PutFile("f1", "bytes");
  backendResponseError rejected;
  rejected.Status = 403;
  // With a 403 rejection set in the fake backend's state, the download must still go out and write
  // the bytes.
  state_.SetRejection(NewBackendResponseError(rejected));
  ASSERT_FALSE(DownloadAttachment(*core(""), ctx_, "f1", dest()));
  EXPECT_EQ(readAll(dest()), "bytes");
}

}  // namespace
}  // namespace workerhttp
