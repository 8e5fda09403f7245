#include "base/environment.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

TEST(EnvironmentTest, UserHomeDirIsHOME) {
  testsupport::ScopedEnv env;
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(base::UserHomeDir(), "/home/someone");
  env.Set("HOME", "");
  EXPECT_EQ(base::UserHomeDir().error().message(), "$HOME is not defined");
  env.Set("HOME", std::nullopt);
  EXPECT_FALSE(base::UserHomeDir());
}

TEST(EnvironmentTest, HostNameIsTheMachines) {
  std::string name = base::HostName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);
}

}  // namespace
