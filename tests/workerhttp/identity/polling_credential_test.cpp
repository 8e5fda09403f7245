/*
 * Tests for the file holding the worker's polling credential. Writing creates missing parent
 * folders owner-only, stores pretty-printed JSON with mode 0600 and keeps the credential
 * untouched; reading trims it back. Reads refuse anything that is not an owner-private regular
 * file, content that is not an object with a string credential, and oversized files. A missing
 * file reads as an empty credential. Each test runs in its own temporary folder, where the two
 * folder levels above the file do not exist yet.
 */
#include "workerhttp/identity/polling_credential.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/system/os_error.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "workerhttp/identity/polling_state_files.h"

namespace {

using testsupport::ReadFileText;
using testsupport::WriteFileText;

class PollingCredentialTest : public testing::Test {
 protected:
  // Two levels below the temporary folder, so a first write must create both a and b.
  std::string path() const { return (dir_.path() / "a" / "b" / "poll-credential.json").string(); }
  testsupport::TempDir dir_;
};

// A missing file is success with an empty string, not an error.
TEST_F(PollingCredentialTest, MissingFileMeansNoCredential) {
  auto credential = workerhttp::readPollingCredential(path());
  ASSERT_TRUE(credential) << credential.error().message();
  EXPECT_EQ(*credential, "");
}

// The write returns an error that is false on success. The file keeps the blanks and the escaped
// newline as given; only the read trims them to tok.en.x.
TEST_F(PollingCredentialTest, WrittenIndentedPrivateAndReadBackTrimmed) {
  ASSERT_FALSE(workerhttp::writePollingCredential(path(), " tok.en.x \n"));
  EXPECT_EQ(*ReadFileText(path()), "{\n  \"credential\": \" tok.en.x \\n\"\n}\n");
  EXPECT_EQ(testsupport::ModeOf(path()), 0600u);
  // Both created folder levels end up 0700, not just the innermost one.
  EXPECT_EQ(testsupport::ModeOf(dir_.path() / "a" / "b"), 0700u);
  EXPECT_EQ(testsupport::ModeOf(dir_.path() / "a"), 0700u);
  EXPECT_EQ(*workerhttp::readPollingCredential(path()), "tok.en.x");
}

// An empty credential still overwrites the old one; the file is neither skipped nor removed.
TEST_F(PollingCredentialTest, EmptyCredentialIsWrittenToo) {
  ASSERT_FALSE(workerhttp::writePollingCredential(path(), "old"));
  ASSERT_FALSE(workerhttp::writePollingCredential(path(), ""));
  EXPECT_EQ(*ReadFileText(path()), "{\n  \"credential\": \"\"\n}\n");
}

// An empty path does nothing and reports no error.
TEST_F(PollingCredentialTest, NoPathWritesNothing) {
  EXPECT_FALSE(workerhttp::writePollingCredential("", "x"));
}

// A folder that already exists with mode 0755 is narrowed to 0700 by the write.
TEST_F(PollingCredentialTest, ExistingFolderIsSecured) {
  std::filesystem::create_directories(dir_.path() / "a" / "b");
  ::chmod((dir_.path() / "a" / "b").c_str(), 0755);
  ASSERT_FALSE(workerhttp::writePollingCredential(path(), "x"));
  EXPECT_EQ(testsupport::ModeOf(dir_.path() / "a" / "b"), 0700u);
}

// A plain file named a blocks the mkdir for a/b. The message names the step and the failing call.
TEST_F(PollingCredentialTest, FolderThatCannotBeMadeFails) {
  WriteFileText(dir_.path() / "a", "not a folder");
  base::Error err = workerhttp::writePollingCredential(path(), "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("create runtime credential directory: mkdir "))
      << err.message();
}

// refusedAsNotPrivate says whether the read error must match ErrPollingStateNotPrivate.
struct RefusedCase {
  const char* name;
  mode_t mode;
  bool symlink;
  bool refusedAsNotPrivate;
};

// Any group or other permission bit leads to refusal. So does a symbolic link, even to a 0600
// target, so the link itself is judged and not followed.
TEST_F(PollingCredentialTest, UnsafeFilesRefused) {
  const RefusedCase cases[] = {
      {"GroupReadable", 0640, false, true},
      {"OtherWritable", 0602, false, true},
      {"SymbolicLink", 0600, true, true},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so one row's link or renamed file cannot affect the next.
    testsupport::TempDir dir;
    std::filesystem::path real = dir.path() / "real.json";
    std::filesystem::path file = dir.path() / "credential.json";
    WriteFileText(real, "{\"credential\":\"x\"}");
    ::chmod(real.c_str(), c.mode);
    // In the link case, real stays as the 0600 target. Otherwise the file itself moves into place,
    // keeping its mode.
    if (c.symlink)
      std::filesystem::create_symlink(real, file);
    else
      std::filesystem::rename(real, file);
    auto credential = workerhttp::readPollingCredential(file.string());
    ASSERT_FALSE(credential);
    EXPECT_EQ(base::Is(credential.error(), workerhttp::ErrPollingStateNotPrivate),
              c.refusedAsNotPrivate);
  }
}

// A folder standing at the credential path is refused as not private rather than failing as an
// unreadable file.
TEST_F(PollingCredentialTest, FolderAtPathRefused) {
  std::filesystem::create_directories(path());
  auto credential = workerhttp::readPollingCredential(path());
  ASSERT_FALSE(credential);
  EXPECT_TRUE(base::Is(credential.error(), workerhttp::ErrPollingStateNotPrivate));
}

TEST_F(PollingCredentialTest, MalformedContentFails) {
  // An unclosed object, an array, a non-string credential and trailing data after the object must
  // each fail.
  const char* texts[] = {"{", "[]", "{\"credential\":5}", "{} {}"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::filesystem::create_directories(dir_.path() / "a" / "b");
    WriteFileText(path(), text);
    EXPECT_FALSE(workerhttp::readPollingCredential(path()));
  }
}

// The failure of a damaged file ends up in logs and exit records: it must not carry
// the secret the file held.
TEST_F(PollingCredentialTest, DamagedFileFailureCarriesNoSecret) {
  // Each text breaks parsing at a point after the secret has begun: inside an unclosed string,
  // before a missing brace, before junk, and as a bare word.
  const char* texts[] = {"{\"credential\":\"secret.tok.en", "{\"credential\":\"secret.tok.en\"",
                         "{\"credential\":\"secret.tok.en\" x", "{\"credential\": secret.tok.en}"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::filesystem::create_directories(dir_.path() / "a" / "b");
    WriteFileText(path(), text);
    auto credential = workerhttp::readPollingCredential(path());
    ASSERT_FALSE(credential);
    // The word secret must not appear anywhere in the message.
    EXPECT_EQ(credential.error().message().find("secret"), std::string::npos)
        << credential.error().message();
  }
}

TEST_F(PollingCredentialTest, OversizedFileRefused) {
  std::filesystem::create_directories(dir_.path() / "a" / "b");
  // The credential alone is kMaxPollingStateBytes characters, and the JSON around it puts the file
  // over the limit.
  WriteFileText(path(),
                "{\"credential\":\"" + std::string(workerhttp::kMaxPollingStateBytes, 'x') + "\"}");
  auto credential = workerhttp::readPollingCredential(path());
  ASSERT_FALSE(credential);
  EXPECT_TRUE(base::Is(credential.error(), workerhttp::ErrPollingStateTooLarge));
}

}  // namespace
