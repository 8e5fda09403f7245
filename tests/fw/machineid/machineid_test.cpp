/*
 * Checks machineid::Resolve, which turns a raw machine identity into a hex digest, and
 * cliMachineID, which supplies a fallback identity kept in a file under the home folder. Every
 * source goes through the process-wide machineid::Ops() table. The fixture replaces each slot with
 * a lambda over its own fields, so a test changes the machine by setting those fields before
 * calling. Sources are tried in this order: the QUORBEL_MACHINE_ID variable, then the machine-id
 * files on Linux or the ioreg platform UUID on darwin, then the fallback file, which is seeded
 * with the hardware node as twelve hex digits.
 */
#include "fw/machineid/machineid.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/hash.h"
#include "fw/machineid/operations.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Expected digests for the named raw ids. They differ from a plain SHA-256 of the same text.
constexpr const char* kDigestOfABC =
    "533bfbc03204d73e46485dbb9ac14b8903c486dab08c4962ec49684b40b3e760";
constexpr const char* kDigestOfNode =  // raw id "0123456789ab"
    "45365a691ed1ffc057b6276db84621ef8b38175db1e4c323ebfa338bc01be534";
constexpr const char* kDigestOfUUID =  // raw id "4c4c4544-0042-3510-8052-b4c04f565931"
    "19abef42c98d80f937acf9df3531dc11da923227725c336251b6e548c5208d26";
constexpr const char* kBootID = "5f0e8a4e-3a2b-4c1d-9e8f-1234567890ab";
constexpr const char* kBootDigest =
    "d04c00eaa2dad46fb7d7684e772614d0ec664251d28c26f60bed05038629d665";

// Replaces every slot with a canned machine: no environment, files from a map, a
// home folder in a temporary folder, a fixed hardware node and no commands.
class MachineIDTest : public testing::Test {
 protected:
  MachineIDTest() {
    machineid::Operations& ops = machineid::Ops();
    // The lambdas capture this, so they read the fields at call time, and a test's later changes
    // take effect.
    ops.OS = [this] { return os_; };
    ops.LookupEnv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    ops.ReadFile = [this](const std::string& path) -> base::Result<std::string> {
      auto it = files_.find(path);
      if (it != files_.end()) return it->second;
      return saved_.ReadFile(path);  // The fallback file lives in the temporary home.
    };
    ops.Output = [this](const base::Context&,
                        const std::vector<std::string>& argv) -> base::Result<std::string> {
      commands_.push_back(argv);
      // Without canned output every command fails, as on a machine that lacks ioreg.
      if (!commandOutput_) return base::Fail(base::New("exit status 1"));
      return *commandOutput_;
    };
    ops.HomeDir = [this]() -> base::Result<std::string> {
      // A missing home_ makes the lookup fail. An empty string is returned as a successful but
      // empty path.
      if (!home_) return base::Fail(base::New("$HOME is not defined"));
      return *home_;
    };
    ops.HardwareNode = [this] { return node_; };
  }
  // Restores the saved table so later tests, including MachineIDDefaultTest, see the real
  // operations again.
  ~MachineIDTest() override { machineid::Ops() = saved_; }

  std::filesystem::path fallbackFile() const {
    return std::filesystem::path(*home_) / ".quorbel" / "machine_id";
  }

  // Member initializers run before the constructor body, so this copy holds the table as it was
  // before any slot is replaced.
  machineid::Operations saved_ = machineid::Ops();
  testsupport::TempDir temp_;
  std::string os_ = "linux";
  std::map<std::string, std::string> env_;
  // The machine has no machine-id files unless a test gives them.
  std::map<std::string, std::string> files_ = {{"/etc/machine-id", ""},
                                               {"/var/lib/dbus/machine-id", ""}};
  std::optional<std::string> commandOutput_;
  std::vector<std::vector<std::string>> commands_;
  // Declared after temp_, so the temporary folder already exists when its path is read here.
  std::optional<std::string> home_ = temp_.path().string();
  // cliMachineID writes this as twelve hex digits: 0x0123456789ab gives "0123456789ab".
  std::uint64_t node_ = 0x0123456789ab;
};

TEST_F(MachineIDTest, DigestsMatchHandComputedVectors) {
  EXPECT_EQ(machineid::MachineIDOf("abc"), kDigestOfABC);
  // MachineIDOf is not a bare SHA-256 of the raw id, so the constants cannot be reproduced by
  // hashing alone.
  EXPECT_NE(machineid::MachineIDOf("abc"), base::SHA256Hex("abc"));
  EXPECT_EQ(machineid::BootIDDigestOf(kBootID), kBootDigest);
}

TEST_F(MachineIDTest, SourcesAreTriedInOrder) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;
    std::string want;
  };
  const Case cases[] = {
      {"EnvironmentFirst",
       {{"QUORBEL_MACHINE_ID", "abc"}},
       {{"/etc/machine-id", "other\n"}},
       kDigestOfABC},
      {"EnvironmentTrimmed", {{"QUORBEL_MACHINE_ID", " \tabc\n "}}, {}, kDigestOfABC},
      {"BlankEnvironmentIgnored",
       {{"QUORBEL_MACHINE_ID", " \t\n"}},
       {{"/etc/machine-id", "abc\n"}},
       kDigestOfABC},
      {"EtcBeforeDbus",
       {},
       {{"/etc/machine-id", "abc\n"}, {"/var/lib/dbus/machine-id", "other"}},
       kDigestOfABC},
      {"BlankEtcFallsToDbus",
       {},
       {{"/etc/machine-id", "\n"}, {"/var/lib/dbus/machine-id", " abc "}},
       kDigestOfABC},
      {"NoFilesFallBackToTheNode", {}, {}, kDigestOfNode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    files_ = c.files;
    // Both machine-id paths must be in the map, blank if unset. Otherwise ReadFile falls through
    // to the real files on the test host.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
      files_.emplace(path, "");
    // Removes any fallback file an earlier case wrote, since its stored id would be reused and
    // hide this case's result.
    std::filesystem::remove_all(temp_.path() / ".quorbel");
    // With no variable and blank files, the fallback file is seeded from node_. The raw id is then
    // "0123456789ab", and kDigestOfNode is expected.
    EXPECT_EQ(machineid::Resolve().MachineID, c.want);
  }
}

TEST_F(MachineIDTest, SameRawIDGivesTheSameMachineID) {
  env_["QUORBEL_MACHINE_ID"] = "abc";
  EXPECT_EQ(machineid::Resolve().MachineID, machineid::Resolve().MachineID);
}

TEST_F(MachineIDTest, BootIDDigestOnLinuxOnly) {
  env_["QUORBEL_MACHINE_ID"] = "abc";
  files_["/proc/sys/kernel/random/boot_id"] = std::string(kBootID) + "\n";
  EXPECT_EQ(machineid::Resolve().BootIDDigest, kBootDigest);

  files_["/proc/sys/kernel/random/boot_id"] = " \n";
  // A blank boot id gives an empty digest, not a digest of nothing.
  EXPECT_EQ(machineid::Resolve().BootIDDigest, "");

  files_["/proc/sys/kernel/random/boot_id"] = kBootID;
  os_ = "darwin";
  // On darwin, the boot id file is ignored even when it is present.
  EXPECT_EQ(machineid::Resolve().BootIDDigest, "");
}

TEST_F(MachineIDTest, MacOSUsesThePlatformUUID) {
  os_ = "darwin";
  // Setting the Linux file shows that it is not read on darwin.
  files_["/etc/machine-id"] = "linux-only";
  commandOutput_ =
      "+-o Mac  <class IOPlatformExpertDevice>\n"
      "    \"IOPlatformSerialNumber\" = \"C02ABC\"\n"
      "    \"IOPlatformUUID\" = \"4c4c4544-0042-3510-8052-b4c04f565931\"\n";
  EXPECT_EQ(machineid::Resolve().MachineID, kDigestOfUUID);
  ASSERT_EQ(commands_.size(), 1u);
  // The command is run exactly once, with this exact argument vector.
  EXPECT_EQ(commands_[0],
            (std::vector<std::string>{"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}));
}

TEST_F(MachineIDTest, MacOSWithoutIoregFallsBack) {
  os_ = "darwin";
  commandOutput_.reset();
  // With ioreg failing, and then giving no UUID, both runs fall back to the node. The fallback
  // file is removed between them so the second run seeds it again instead of reusing the first.
  EXPECT_EQ(machineid::Resolve().MachineID, kDigestOfNode);
  commandOutput_ = "no uuid here";
  std::filesystem::remove_all(temp_.path() / ".quorbel");
  EXPECT_EQ(machineid::Resolve().MachineID, kDigestOfNode);
}

TEST_F(MachineIDTest, FallbackFileIsCreatedPrivateAndReused) {
  EXPECT_EQ(machineid::cliMachineID(), "0123456789ab");
  EXPECT_EQ(testsupport::ReadFileText(fallbackFile()), "0123456789ab");
  // The file gets mode 0600 and its .quorbel folder gets 0700.
  EXPECT_EQ(testsupport::ModeOf(fallbackFile()), 0600u);
  EXPECT_EQ(testsupport::ModeOf(fallbackFile().parent_path()), 0700u);

  node_ = 0xfedcba987654;
  // Once the file exists, a changed node no longer matters: the stored id is reused.
  EXPECT_EQ(machineid::cliMachineID(), "0123456789ab");
}

TEST_F(MachineIDTest, FallbackFileContentIsUsedAsItIs) {
  std::filesystem::create_directories(fallbackFile().parent_path());
  testsupport::WriteFileText(fallbackFile(), "\n xyz \n");
  // Surrounding white space is trimmed, and Resolve digests the same trimmed id.
  EXPECT_EQ(machineid::cliMachineID(), "xyz");
  EXPECT_EQ(machineid::Resolve().MachineID, machineid::MachineIDOf("xyz"));
}

TEST_F(MachineIDTest, BlankFallbackFileIsReplaced) {
  std::filesystem::create_directories(fallbackFile().parent_path());
  testsupport::WriteFileText(fallbackFile(), " \n");
  // A file holding only white space counts as absent and is overwritten with the node.
  EXPECT_EQ(machineid::cliMachineID(), "0123456789ab");
  EXPECT_EQ(testsupport::ReadFileText(fallbackFile()), "0123456789ab");
}

TEST_F(MachineIDTest, NodeIsZeroPaddedToTwelveDigits) {
  // 0xbeef comes out as 00000000beef, padded with leading zeros to twelve digits.
  node_ = 0x00000000beef;
  EXPECT_EQ(machineid::cliMachineID(), "00000000beef");
}

TEST_F(MachineIDTest, WithoutAHomeFolderNothingIsWritten) {
  struct Case {
    const char* name;
    std::optional<std::string> home;
  };
  const Case cases[] = {{"LookupFails", std::nullopt}, {"Empty", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_ = c.home;
    EXPECT_EQ(machineid::cliMachineID(), "0123456789ab");
  }
  // Neither case creates anything in the temporary folder, yet the node is still returned.
  EXPECT_TRUE(testsupport::DirEntries(temp_.path()).empty());
}

TEST_F(MachineIDTest, UnwritableHomeGivesTheCandidateUnwritten) {
  // A home below a regular file cannot hold folders, whoever runs the test.
  testsupport::WriteFileText(temp_.path() / "plain", "x");
  home_ = (temp_.path() / "plain" / "home").string();
  node_ = 0x0a0b0c0d0e0f;
  // Creating .quorbel under a regular file fails, yet the node is returned and only plain remains.
  EXPECT_EQ(machineid::cliMachineID(), "0a0b0c0d0e0f");
  EXPECT_EQ(testsupport::DirEntries(temp_.path()), std::vector<std::string>{"plain"});
}

TEST(MachineIDDefaultTest, ResolveOnThisMachineGivesHexDigests) {
  // The real sources, except that a fallback file goes to a temporary home.
  testsupport::TempDir home;
  machineid::Operations saved = machineid::Ops();
  // Only HomeDir is replaced, so every other source is real. The table is restored before any
  // assertion can return early.
  machineid::Ops().HomeDir = [&]() -> base::Result<std::string> { return home.path().string(); };
  machineid::Resolved resolved = machineid::Resolve();
  machineid::Ops() = saved;
  ASSERT_EQ(resolved.MachineID.size(), 64u);
  EXPECT_EQ(resolved.MachineID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The boot digest is either empty, where no boot id is read, or 64 characters.
  EXPECT_TRUE(resolved.BootIDDigest.empty() || resolved.BootIDDigest.size() == 64u);
}

}  // namespace
