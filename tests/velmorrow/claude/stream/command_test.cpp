// The claude command line and input frames, byte for byte.
#include "velmorrow/claude/stream/command.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "velmorrow/claude/stream/errors.h"

namespace velmorrow::claude::stream {
namespace {

// The flags every built command carries right after the program, in this order; the expected lists
// below are built from them, so each test names only its own arguments.
const std::vector<std::string> kFixed = {
    "-p",          "--input-format",         "stream-json", "--output-format",
    "stream-json", "--replay-user-messages", "--verbose"};

// Builds an expected command: program first, then kFixed, then the test's arguments;
// with("/opt/claude", {}) gives eight items.
std::vector<std::string> with(std::string program, std::vector<std::string> rest) {
  std::vector<std::string> all = {std::move(program)};
  all.insert(all.end(), kFixed.begin(), kFixed.end());
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

TEST(BuildCommandTest, EveryOptionInItsPlace) {
  Options options;
  options.Executable = "/opt/claude";
  options.Model = "m";
  options.Effort = "e";
  options.ResumeSessionID = "r";
  options.Dangerous = true;
  options.SystemPrompt = "sys";
  options.ExtraArgs = {"--mcp-config", R"({"mcpServers":{}})"};
  base::Result<std::vector<std::string>> command = buildCommand(options);
  ASSERT_TRUE(command.has_value()) << command.error().message();
  // The order checked is model, effort, resume, the permissions flag, system prompt, then
  // ExtraArgs verbatim and last.
  EXPECT_EQ(*command,
            with("/opt/claude", {"--model", "m", "--effort", "e", "--resume", "r",
                                 "--dangerously-skip-permissions", "--append-system-prompt", "sys",
                                 "--mcp-config", R"({"mcpServers":{}})"}));
  // Options with only an executable add nothing after the fixed flags.
  Options bare;
  bare.Executable = "/opt/claude";
  EXPECT_EQ(buildCommand(bare).value(), with("/opt/claude", {}));
}

TEST(BuildCommandTest, RefusesNULAndAMissingProgram) {
  Options options;
  options.Executable = "/opt/claude";
  // The length of 3 keeps the embedded NUL, which a plain C-string constructor would cut off.
  options.Model = std::string("a\0b", 3);
  base::Result<std::vector<std::string>> command = buildCommand(options);
  ASSERT_FALSE(command.has_value());
  EXPECT_TRUE(base::Is(command.error(), ErrInvalidOptions));
  EXPECT_EQ(command.error().message(), "claude stream: invalid options: argument contains NUL");

  // With an empty directory as PATH, a default Options finds no program and fails as not
  // installed; PATH is restored before any assertion, so a failing check still leaves it as it
  // was.
  testsupport::TempDir empty;
  std::string path = std::getenv("PATH");
  setenv("PATH", empty.path().c_str(), 1);
  base::Result<std::vector<std::string>> missing = buildCommand(Options{});
  setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "claude stream: invalid options: executable is not installed");
}

TEST(InputFrameTest, KeysInByteOrderAndHTMLEscaped) {
  EXPECT_EQ(inputFrame("", "a <b> & \"c\""),
            R"({"message":{"content":[{"text":"a \u003cb\u003e \u0026 \"c\"","type":"text"}],)"
            R"("role":"user"},"parent_tool_use_id":null,"session_id":"","type":"user"})"
            "\n");
  EXPECT_EQ(inputFrame("s-1", "hi"),
            R"({"message":{"content":[{"text":"hi","type":"text"}],"role":"user"},)"
            R"("parent_tool_use_id":null,"session_id":"s-1","type":"user"})"
            "\n");
}

}  // namespace
}  // namespace velmorrow::claude::stream
