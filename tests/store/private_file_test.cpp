/*
 * Exercises two checks. store::inspectPrivateFD judges an already open descriptor, and
 * store::rejectExistingDestination judges a path before it is replaced. Each broken rule must
 * carry a category and a branch code, checked with storetest::HasCodes, and a message ending in
 * the category's validation text. The descriptor check enforces file type, mode 0600, owner and,
 * when asked, a single link. The destination check only looks at type and link count.
 */
#include "store/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/system/fd.h"
#include "fixture.h"
#include "store/validation.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;

class InspectPrivateFDTest : public storetest::StoreTest {
 protected:
  // Opens the path read-only and passes the descriptor on. An open failure is returned unchanged,
  // so a failing test may be reporting the open rather than the inspection.
  base::Error inspect(const std::string& path, bool singleLink = true) {
    auto fd = base::Open(path, O_RDONLY);
    if (!fd) return fd.error();
    return store::inspectPrivateFD(fd->Get(), path, singleLink);
  }
};

TEST_F(InspectPrivateFDTest, APrivateFileOfTheEffectiveUserPasses) {
  testsupport::WriteFileText(At("f"), "x");
  EXPECT_FALSE(inspect(At("f")));
}

TEST_F(InspectPrivateFDTest, EachBrokenRuleHasItsCodeAndText) {
  testsupport::WriteFileText(At("f"), "x");
  fs::create_directory(At("dir"));

  // A folder opens read-only, so the regular-file rule is the one that fails here.
  base::Error err = inspect(At("dir"));
  EXPECT_TRUE(storetest::HasCodes(err, "regular_file", "posix_regular_file"));
  EXPECT_EQ(err.message(),
            "store: " + At("dir") + " is not a regular file: store validation: regular_file");

  // 0640 adds group read to the wanted 0600.
  fs::permissions(At("f"), fs::perms(0640));
  err = inspect(At("f"));
  EXPECT_TRUE(storetest::HasCodes(err, "file_mode", "posix_file_mode"));
  EXPECT_EQ(err.message(), "store: private file " + At("f") +
                               " has mode 0640, want 0600: store validation: file_mode");
  // Restored so the link and owner cases below each fail only for their own reason.
  fs::permissions(At("f"), fs::perms(0600));

  // A second hard link raises the file's link count to 2.
  ASSERT_EQ(::link(At("f").c_str(), At("g").c_str()), 0);
  err = inspect(At("f"));
  EXPECT_TRUE(storetest::HasCodes(err, "multiple_links", "posix_multiple_links"));
  EXPECT_EQ(err.message(), "store: private file " + At("f") +
                               " has multiple links: store validation: multiple_links");
  EXPECT_FALSE(inspect(At("f"), false)) << "links are counted only when asked";

  PretendAnotherUser();
  // Owner failures share the file_mode category but have their own branch. singleLink is off so
  // the extra link from above does not fail first.
  err = inspect(At("f"), false);
  EXPECT_TRUE(storetest::HasCodes(err, "file_mode", "posix_file_owner"));
  EXPECT_EQ(err.message(), "store: private file " + At("f") +
                               " is not owned by the current user: store validation: file_mode");
}

TEST_F(InspectPrivateFDTest, AClosedDescriptorFailsTheInspection) {
  // -1 is never an open descriptor, so the system call fails; only the fixed prefix of the message
  // is compared.
  base::Error err = store::inspectPrivateFD(-1, "/x", true);
  EXPECT_EQ(err.message().rfind("store: inspect /x: ", 0), 0u) << err.message();
}

class RejectExistingDestinationTest : public storetest::StoreTest {};

TEST_F(RejectExistingDestinationTest, AcceptsNothingOrOneSinglyLinkedRegularFile) {
  // A destination that does not exist is accepted, since there is nothing to replace.
  EXPECT_FALSE(store::rejectExistingDestination(At("absent")));
  testsupport::WriteFileText(At("f"), "x");
  fs::permissions(At("f"), fs::perms(0644));
  EXPECT_FALSE(store::rejectExistingDestination(At("f"))) << "mode is not this check's concern";
  PretendAnotherUser();
  EXPECT_FALSE(store::rejectExistingDestination(At("f"))) << "nor is the owner";
}

TEST_F(RejectExistingDestinationTest, RefusesLinksFoldersSpecialFilesAndMultipleLinks) {
  testsupport::WriteFileText(At("f"), "x");
  fs::create_symlink(At("f"), At("link"));
  // A dangling link is refused too, which shows the check does not follow links.
  fs::create_symlink(At("nowhere"), At("dangling"));
  fs::create_directory(At("dir"));
  // A named pipe is a non-regular file, like a folder.
  ASSERT_EQ(::mkfifo(At("fifo").c_str(), 0600), 0);
  testsupport::WriteFileText(At("two"), "x");
  ASSERT_EQ(::link(At("two").c_str(), At("two-b").c_str()), 0);
  // Folders and pipes share the regular_file category and the posix_destination_file branch.
  struct Case {
    const char* name;
    std::string path;
    const char* category;
    const char* branch;
    std::string text;
  } cases[] = {
      {"Link", At("link"), "symlink", "posix_destination_symlink",
       "store: refusing symlink destination " + At("link") + ": store validation: symlink"},
      {"DanglingLink", At("dangling"), "symlink", "posix_destination_symlink",
       "store: refusing symlink destination " + At("dangling") + ": store validation: symlink"},
      {"Folder", At("dir"), "regular_file", "posix_destination_file",
       "store: refusing non-regular destination " + At("dir") + ": store validation: regular_file"},
      {"Pipe", At("fifo"), "regular_file", "posix_destination_file",
       "store: refusing non-regular destination " + At("fifo") +
           ": store validation: regular_file"},
      {"TwoLinks", At("two"), "multiple_links", "posix_destination_links",
       "store: refusing multiply-linked destination " + At("two") +
           ": store validation: multiple_links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = store::rejectExistingDestination(c.path);
    EXPECT_TRUE(storetest::HasCodes(err, c.category, c.branch)) << err.message();
    EXPECT_EQ(err.message(), c.text);
  }
}

}  // namespace
