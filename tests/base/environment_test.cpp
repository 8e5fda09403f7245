/*
 * Tests base::UserHomeDir, base::TemporaryDirectory and base::HostName against the environment,
 * with variables set per case through testsupport::ScopedEnv.
 */
#include "base/system/environment.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

TEST(EnvironmentTest, UserHomeDirIsHOME) {
  testsupport::ScopedEnv env;
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(base::UserHomeDir(), "/home/someone");
  // An empty HOME is refused like an unset one, with this message.
  env.Set("HOME", "");
  EXPECT_EQ(base::UserHomeDir().error().message(), "$HOME is not defined");
  env.Set("HOME", std::nullopt);
  EXPECT_FALSE(base::UserHomeDir());
}

// An empty TMPDIR counts as unset and falls back to /tmp.
TEST(EnvironmentTest, TemporaryDirectoryIsTMPDIROrTmp) {
  testsupport::ScopedEnv env;
  struct Case {
    const char* name;
    std::optional<std::string> tmpdir;
    const char* want;
  } cases[] = {
      {"Set", "/var/tmp/mine", "/var/tmp/mine"},
      {"Empty", "", "/tmp"},
      {"Unset", std::nullopt, "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env.Set("TMPDIR", c.tmpdir);
    EXPECT_EQ(base::TemporaryDirectory(), c.want);
  }
}

// The name must be non-empty and hold no NUL byte.
TEST(EnvironmentTest, HostNameIsTheMachines) {
  std::string name = base::HostName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

}  // namespace
