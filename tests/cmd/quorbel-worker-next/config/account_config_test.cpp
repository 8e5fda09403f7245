// The account configuration: the managed token and the writer of renewed tokens.
#include "cmd/quorbel-worker-next/config/account_config.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "workerapp/errors.h"
#include "workerhttp/identity/replacement_token.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

// SetUp points the home variable at a fresh temporary folder, so config.json is resolved inside it
// for each test.
class AccountConfigTest : public testing::Test {
 protected:
  void SetUp() override { env_.Set("QUORBEL_HOME", home_.path().string()); }
  fs::path config() const { return home_.path() / "config.json"; }

  testsupport::TempDir home_;
  testsupport::ScopedEnv env_;
};

// A string token is returned untrimmed. A missing, non-string or all-blank token fails with the
// authentication sentinel. A file that is not a single JSON object fails without the sentinel, and
// a missing file names the path. Failures are compared by prefix because the text may continue.
TEST_F(AccountConfigTest, ManagedToken) {
  const std::string missing =
      "worker authentication failed; run quorbel login and start the worker again: managed "
      "account authorization is missing";
  const struct {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file.
    std::string want;                 // The token, or the failure's text (prefix).
    bool authentication = false;      // The failure is the authentication sentinel.
  } cases[] = {
      {"Text", R"({"token":" tok ","api_url":"x"})", " tok "},
      {"Number", R"({"token":7})", missing, true},
      {"Null", R"({"token":null})", missing, true},
      {"Absent", R"({"api_url":"x"})", missing, true},
      {"Blank", R"({"token":" \n"})", missing, true},
      {"NullConfig", "null", "runtime config is invalid"},
      {"List", R"(["tok"])", "runtime config is invalid"},
      {"TrailingData", R"({"token":"tok"} {})", "runtime config is invalid"},
      {"NoFile", std::nullopt, "read runtime config: open " + config().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first lets the NoFile row run after rows that wrote one.
    fs::remove(config());
    if (c.file) WriteFileText(config(), *c.file);
    auto token = cmd::managedAccountToken();
    if (token) {
      EXPECT_EQ(*token, c.want);
      continue;
    }
    EXPECT_TRUE(token.error().message().starts_with(c.want)) << token.error().message();
    EXPECT_EQ(base::Is(token.error(), workerapp::ErrWorkerAuthenticationFailed), c.authentication);
  }
}

TEST_F(AccountConfigTest, ManagedTokenNeedsTheHomeVariable) {
  env_.Set("QUORBEL_HOME", "");
  EXPECT_EQ(cmd::managedAccountToken().error().message(),
            "QUORBEL_HOME is required for managed account authorization");
  EXPECT_EQ(cmd::persistRuntimeToken("new").message(),
            "QUORBEL_HOME is required for managed account authorization");
}

TEST_F(AccountConfigTest, PersistKeepsOtherMembersAsWrittenInByteOrder) {
  WriteFileText(config(),
                R"({"b": 12345678901234567891, "a":"x<&>", "token":"old", "n":{"z":1,"y":[1.50]},)"
                R"( "a":"last"})");
  ASSERT_EQ(cmd::persistRuntimeToken("new<token>").message(), "");
  EXPECT_EQ(ReadFileText(config()).value_or(""),
            "{\n"
            "  \"a\": \"last\",\n"
            "  \"b\": 12345678901234567891,\n"
            "  \"n\": {\n"
            "    \"z\": 1,\n"
            "    \"y\": [\n"
            "      1.50\n"
            "    ]\n"
            "  },\n"
            "  \"token\": \"new\\u003ctoken\\u003e\"\n"
            "}\n");
  EXPECT_EQ(testsupport::ModeOf(config()), 0600);
}

// Through a symbolic link, the link itself stays, and the target gets the new content and mode
// 0600 although it was 0644 before.
TEST_F(AccountConfigTest, PersistThroughASymbolicLinkReplacesItsTarget) {
  fs::create_directory(home_.path() / "real");
  fs::path target = home_.path() / "real" / "config.json";
  WriteFileText(target, R"({"token":"old"})");
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, config());

  ASSERT_EQ(cmd::persistRuntimeToken("new").message(), "");
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(ReadFileText(target).value_or(""), "{\n  \"token\": \"new\"\n}\n");
  EXPECT_EQ(testsupport::ModeOf(target), 0600);
  EXPECT_EQ(cmd::managedAccountToken().value_or(""), "new");
}

// The readers of config.json take at most 1 MiB: `{\n  "token": "` and `"\n}\n` are 18
// bytes around the token.
TEST_F(AccountConfigTest, PersistWritesNothingItsReadersWouldRefuse) {
  // So the longest allowed token is 1048576 minus 18, or 1048558 bytes; one byte more makes a
  // 1048577-byte file, which is refused.
  constexpr std::size_t kLongestToken = (1 << 20) - 18;
  WriteFileText(config(), R"({"token":"old"})");
  // The refusal carries ErrReplacementTokenRefused and leaves the old token in place.
  base::Error refused = cmd::persistRuntimeToken(std::string(kLongestToken + 1, 'a'));
  EXPECT_TRUE(base::Is(refused, workerhttp::ErrReplacementTokenRefused)) << refused.message();
  EXPECT_EQ(refused.message(),
            "persist runtime token: replacement account token refused: config.json would be "
            "1048577 bytes, over 1 MiB");
  EXPECT_EQ(cmd::managedAccountToken().value_or(""), "old");

  ASSERT_EQ(cmd::persistRuntimeToken(std::string(kLongestToken, 'a')).message(), "");
  EXPECT_EQ(cmd::managedAccountToken().value_or(""), std::string(kLongestToken, 'a'));
}

// A file that does not parse is not overwritten: persisting fails and the bytes stay exactly as
// they were.
TEST_F(AccountConfigTest, PersistLeavesADamagedFileAlone) {
  WriteFileText(config(), R"({"token":"old")");
  EXPECT_EQ(cmd::persistRuntimeToken("new").message(), "runtime config is invalid");
  EXPECT_EQ(ReadFileText(config()).value_or(""), R"({"token":"old")");
}

}  // namespace
