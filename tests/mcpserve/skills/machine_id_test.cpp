// The raw machine id of `mcp-serve`: the environment's, the kept file's, a hardware
// address written to that file, or the host name.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcpserve/skills/machine_id.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class MachineIDTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh temporary HOME, so the kept id file under .quorbel starts out
    // missing, and the machine-id variable is cleared, so only a test that sets it takes the
    // environment path.
    env_.Set("QUORBEL_MACHINE_ID", std::nullopt).Set("HOME", home_.path().string());
  }
  // The default list holds one six-byte address, and passing an empty list stands for a host with
  // none. The host-name source always answers host-x, so that result shows the last fallback was
  // taken.
  std::string id(std::vector<std::string> addresses = {
                     std::string("\x0a\x1b\x2c\x3d\x4e\x5f", 6)}) {
    return mcpserve::machineID({.HardwareAddresses = [addresses] { return addresses; },
                                .HostName = [] { return std::string("host-x"); }});
  }
  fs::path file() const { return home_.path() / ".quorbel" / "machine_id"; }

  testsupport::ScopedEnv env_;
  testsupport::TempDir home_;
};

TEST_F(MachineIDTest, EnvironmentTrimmedTouchesNoFile) {
  env_.Set("QUORBEL_MACHINE_ID", "  m1 \n");
  EXPECT_EQ(id(), "m1");
  EXPECT_FALSE(fs::exists(home_.path() / ".quorbel"));
}

TEST_F(MachineIDTest, MissingOrBlankFileIsWrittenFromTheHardwareAddress) {
  // The empty case writes nothing, so the file is missing. The blank case overwrites the id the
  // first round kept, so each round starts without a usable kept id.
  for (const char* kept : {"", " \n\t"}) {
    SCOPED_TRACE(kept);
    if (*kept != '\0') testsupport::WriteFileText(file(), kept);
    // Each of the six bytes becomes two lowercase hex digits.
    EXPECT_EQ(id(), "0a1b2c3d4e5f");
    EXPECT_EQ(testsupport::ReadFileText(file()), "0a1b2c3d4e5f") << "12 digits, no line feed";
    EXPECT_EQ(testsupport::ModeOf(file()), 0600u);
    EXPECT_EQ(testsupport::ModeOf(file().parent_path()), 0700u);
  }
}

TEST_F(MachineIDTest, KeptIDIsReadTrimmed) {
  fs::create_directories(file().parent_path());
  testsupport::WriteFileText(file(), " kept-id \n");
  EXPECT_EQ(id(), "kept-id");
  // Only the returned id is trimmed; the kept file is left exactly as it was.
  EXPECT_EQ(testsupport::ReadFileText(file()), " kept-id \n");
}

TEST_F(MachineIDTest, HostNameFallbacks) {
  EXPECT_EQ(id({}), "host-x") << "no hardware address";
  EXPECT_FALSE(fs::exists(file()));

  fs::create_directories(file().parent_path());
  // The link points at a path that does not exist, so a write that followed it would create
  // elsewhere.
  fs::create_symlink(home_.path() / "elsewhere", file());
  EXPECT_EQ(id(), "host-x") << "a link is not followed";
  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_FALSE(fs::exists(home_.path() / "elsewhere")) << "and nothing is written through it";

  env_.Set("HOME", "");
  EXPECT_EQ(id(), "host-x") << "no home";
}

TEST(InterfacesWithHardwareAddressTest, SixNonZeroBytesEach) {
  for (const std::string& address : mcpserve::interfacesWithHardwareAddress()) {
    ASSERT_EQ(address.size(), 6u);
    EXPECT_NE(address, std::string(6, '\0')) << "a loopback's zero address is no address";
  }
}

}  // namespace
