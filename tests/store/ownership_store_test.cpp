/*
 * Tests the ownership manifest at three levels. validateOwnership must refuse a malformed manifest
 * with a coded error and an exact message. encodeOwnershipManifest must produce fixed JSON with
 * keys in alphabetical order and a two-space indent. OwnershipStore::Replace must write that JSON
 * privately to disk. validManifest is the baseline that each case changes one field of. The store
 * tests use the StoreTest fixture's scratch folder and check both what Replace returns and what it
 * leaves on disk.
 */
#include "store/ownership_store.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/concurrency/context.h"
#include "fixture.h"
#include "store/ownership_manifest.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using storetest::HasCodes;
using testsupport::ReadFileText;

// A group record used in two ways: to show that a non-empty group passes validation, and to show
// that the encoder nests the group as an object rather than quoting it as a string.
constexpr const char* kGroup =
    R"({"pid":4242,"pid_start_time":"ps:Mon Jan 5 09:08:07 2026","group_id":4242,)"
    R"("platform":"posix","members":[{"pid":4242,"pid_start_time":"ps:Mon Jan 5 09:08:07 2026"}]})";

// Passes validation as it stands: schema 2, a positive PID, and both arrays present but empty.
store::OwnershipManifest validManifest() {
  return {.SchemaVersion = 2,
          .WorkerPID = 100,
          .WorkerPIDStartTime = "ps:Sun Jan 4 08:00:00 2026",
          .WorkerJobName = "",
          .ShutdownRequested = false,
          .ShutdownComplete = false,
          .ShutdownErrors = std::vector<std::string>{},
          .Groups = std::vector<std::string>{}};
}

TEST(OwnershipValidationTest, RefusesWhatTheManagerCouldNotRead) {
  // Each case edits one field of the baseline and names the code and message it expects.
  struct Case {
    const char* name;
    std::function<void(store::OwnershipManifest&)> change;
    const char* code;
    std::string message;
  };
  // Each group must be a single JSON object. Blank text, a truncated object, an array and two
  // objects in a row are all refused with the same code.
  const Case cases[] = {
      {"SchemaOne", [](auto& m) { m.SchemaVersion = 1; }, "ownership_schema",
       "store: unsupported ownership schema version 1"},
      {"PIDZero", [](auto& m) { m.WorkerPID = 0; }, "ownership_pid",
       "store: ownership worker PID must be positive"},
      {"PIDNegative", [](auto& m) { m.WorkerPID = -3; }, "ownership_pid",
       "store: ownership worker PID must be positive"},
      {"ErrorsAbsent", [](auto& m) { m.ShutdownErrors.reset(); }, "ownership_arrays",
       "store: ownership arrays must be present"},
      {"GroupsAbsent", [](auto& m) { m.Groups.reset(); }, "ownership_arrays",
       "store: ownership arrays must be present"},
      {"BlankGroup", [](auto& m) { m.Groups = std::vector<std::string>{" \n"}; }, "ownership_group",
       "store: ownership group is not valid JSON"},
      {"BrokenGroup", [](auto& m) { m.Groups = std::vector<std::string>{"{\"pid\":"}; },
       "ownership_group", "store: ownership group is not valid JSON"},
      {"ArrayGroup", [](auto& m) { m.Groups = std::vector<std::string>{"[1]"}; }, "ownership_group",
       "store: ownership group is not valid JSON"},
      {"TrailingData", [](auto& m) { m.Groups = std::vector<std::string>{"{} {}"}; },
       "ownership_group", "store: ownership group is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::OwnershipManifest manifest = validManifest();
    c.change(manifest);
    base::Error err = store::validateOwnership(manifest);
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::Is(err, store::validationCode(c.code)));
    // The full message is the case's text, then ": store validation: ", then the code.
    EXPECT_EQ(err.message(), c.message + ": store validation: " + c.code);
  }
}

TEST(OwnershipValidationTest, AcceptsEmptyListsAndPaddedObjects) {
  store::OwnershipManifest manifest = validManifest();
  EXPECT_FALSE(store::validateOwnership(manifest));
  // Whitespace around an object is accepted, and so is the empty object.
  manifest.Groups = std::vector<std::string>{" {}\n", kGroup};
  EXPECT_FALSE(store::validateOwnership(manifest));
}

// Keys come out in alphabetical order with a two-space indent and a final newline. The group
// string is re-emitted as a nested object, indented to its depth.
TEST(OwnershipEncodingTest, GoldenBytes) {
  store::OwnershipManifest manifest = validManifest();
  manifest.ShutdownRequested = true;
  manifest.ShutdownErrors = std::vector<std::string>{
      "native process group 77 has no recorded process left to identify it"};
  manifest.Groups = std::vector<std::string>{kGroup};
  EXPECT_EQ(store::encodeOwnershipManifest(manifest),
            R"({
  "groups": [
    {
      "pid": 4242,
      "pid_start_time": "ps:Mon Jan 5 09:08:07 2026",
      "group_id": 4242,
      "platform": "posix",
      "members": [
        {
          "pid": 4242,
          "pid_start_time": "ps:Mon Jan 5 09:08:07 2026"
        }
      ]
    }
  ],
  "schema_version": 2,
  "shutdown_complete": false,
  "shutdown_errors": [
    "native process group 77 has no recorded process left to identify it"
  ],
  "shutdown_requested": true,
  "worker_job_name": "",
  "worker_pid": 100,
  "worker_pid_start_time": "ps:Sun Jan 4 08:00:00 2026"
}
)");
}

// Present but empty lists are written as [] rather than left out.
TEST(OwnershipEncodingTest, EmptyListsAreWrittenEmpty) {
  store::OwnershipManifest manifest = validManifest();
  manifest.ShutdownRequested = true;
  manifest.ShutdownComplete = true;
  EXPECT_EQ(store::encodeOwnershipManifest(manifest),
            "{\n"
            "  \"groups\": [],\n"
            "  \"schema_version\": 2,\n"
            "  \"shutdown_complete\": true,\n"
            "  \"shutdown_errors\": [],\n"
            "  \"shutdown_requested\": true,\n"
            "  \"worker_job_name\": \"\",\n"
            "  \"worker_pid\": 100,\n"
            "  \"worker_pid_start_time\": \"ps:Sun Jan 4 08:00:00 2026\"\n"
            "}\n");
}

class OwnershipStoreTest : public storetest::StoreTest {};

// Replace creates the missing state folder with mode 0700 and the file with mode 0600.
TEST_F(OwnershipStoreTest, ReplacesAPrivateFileInAPrivateFolder) {
  std::string path = At("state/native-ownership-100.json");
  store::OwnershipStore ownership(path);
  store::OwnershipManifest manifest = validManifest();
  ASSERT_FALSE(ownership.Replace(base::Context::Background(), manifest));
  EXPECT_EQ(ReadFileText(path), store::encodeOwnershipManifest(manifest));
  EXPECT_EQ(testsupport::ModeOf(path), 0600u);
  EXPECT_EQ(testsupport::ModeOf(At("state")), 0700u);

  // A second Replace changes the content and leaves only the manifest in the folder.
  manifest.ShutdownRequested = true;
  ASSERT_FALSE(ownership.Replace(base::Context::Background(), manifest));
  EXPECT_EQ(ReadFileText(path), store::encodeOwnershipManifest(manifest));
  EXPECT_EQ(testsupport::DirEntries(At("state")),
            std::vector<std::string>{"native-ownership-100.json"});
}

// Each refusal must come before anything reaches disk, which the empty scratch folder at the end
// confirms.
TEST_F(OwnershipStoreTest, RefusesBeforeWriting) {
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  store::OwnershipStore ownership(At("m.json"));
  EXPECT_TRUE(base::Is(ownership.Replace(ended, validManifest()), base::ErrCanceled));

  store::OwnershipManifest invalid = validManifest();
  // Schema 3 is refused with the same code as schema 1.
  invalid.SchemaVersion = 3;
  EXPECT_TRUE(base::Is(ownership.Replace(base::Context::Background(), invalid),
                       store::validationCode("ownership_schema")));

  // Both "" and "." are refused as an empty path.
  for (const char* path : {"", "."}) {
    SCOPED_TRACE(path);
    store::OwnershipStore empty(path);
    EXPECT_EQ(empty.Replace(base::Context::Background(), validManifest()).message(),
              "store: ownership path is empty");
  }
  EXPECT_TRUE(testsupport::DirEntries(dir_.path()).empty());
}

TEST_F(OwnershipStoreTest, RefusesALinkedDestination) {
  // Two destinations are tried: a symlink to a file, and a file with a second hard link made by
  // link(2).
  testsupport::WriteFileText(At("target"), "keep");
  fs::create_symlink(At("target"), At("linked.json"));
  testsupport::WriteFileText(At("twice.json"), "keep");
  ASSERT_EQ(::link(At("twice.json").c_str(), At("twice-other").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* branch;
  };
  const Case cases[] = {
      {"SymbolicLink", At("linked.json"), "posix_destination_symlink"},
      {"MultiplyLinked", At("twice.json"), "posix_destination_links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::OwnershipStore ownership(c.path);
    base::Error err = ownership.Replace(base::Context::Background(), validManifest());
    ASSERT_TRUE(err);
    // rfind at position 0 checks that the message starts with this prefix.
    EXPECT_EQ(err.message().rfind("store: replace ownership manifest: ", 0), 0u);
    EXPECT_TRUE(base::Is(err, store::validationCode(c.branch)));
  }
  // Neither the symlink's target nor the hard-linked file may change.
  EXPECT_EQ(ReadFileText(At("target")), "keep");
  EXPECT_EQ(ReadFileText(At("twice.json")), "keep");
}

// A symlinked folder on the path must be refused with both the private_directory and
// posix_path_component codes, and nothing may be written into the real folder.
TEST_F(OwnershipStoreTest, RefusesAFolderReachedThroughALink) {
  fs::create_directory(At("real"));
  fs::create_symlink(At("real"), At("via"));
  store::OwnershipStore ownership(At("via/m.json"));
  base::Error err = ownership.Replace(base::Context::Background(), validManifest());
  EXPECT_TRUE(HasCodes(err, "private_directory", "posix_path_component")) << err.message();
  EXPECT_TRUE(testsupport::DirEntries(At("real")).empty());
}

}  // namespace
