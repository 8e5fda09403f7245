/*
 * Exercises the helpers that turn options and prompts into what the cursor-agent process receives.
 * buildCommand fixes the argument order, trims the model and refuses unusable options with
 * ErrInvalidOptions. firstPromptArguments guards a prompt that looks like an option.
 * typedPromptText and typedPromptBytes make a later prompt a single bracketed paste that no
 * control character inside it can break out of. promptDigest hashes the trimmed prompt for receipt
 * IDs.
 */
#include "velmorrow/cursor/pty/command.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/system/hash.h"
#include "velmorrow/cursor/pty/errors.h"

namespace {

namespace pty = velmorrow::cursor::pty;

// A fixed executable, so each case differs only in the model and the fields it sets itself.
pty::Options withModel(std::string model) {
  pty::Options options;
  options.Executable = "/opt/cursor-agent";
  options.Model = std::move(model);
  return options;
}

TEST(BuildCommandTest, TheDefaultLineAndItsOptionalParts) {
  // The model's surrounding blanks are dropped: "  gpt-5  " goes out as "gpt-5".
  auto plain = pty::buildCommand(withModel("  gpt-5  "));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, (std::vector<std::string>{"/opt/cursor-agent", "--trust", "--approve-mcps",
                                              "--workspace", ".", "--model", "gpt-5"}));

  pty::Options full = withModel("m");
  full.ResumeSessionID = " chat-1 ";
  full.Dangerous = true;
  full.ExtraArgs = {"--x", "y"};
  auto line = pty::buildCommand(full);
  ASSERT_TRUE(line);
  // Order: fixed flags, model, then --resume with its ID kept untrimmed, --force for Dangerous,
  // and the extra arguments last.
  EXPECT_EQ(*line, (std::vector<std::string>{"/opt/cursor-agent", "--trust", "--approve-mcps",
                                             "--workspace", ".", "--model", "m", "--resume",
                                             " chat-1 ", "--force", "--x", "y"}));
}

TEST(BuildCommandTest, Refusals) {
  struct Case {
    const char* name;
    pty::Options options;
    const char* detail;
  } cases[] = {
      {"Auto", withModel("auto"), "model must be an exact catalog ID"},
      {"Default", withModel("default"), "model must be an exact catalog ID"},
      {"Blank", withModel(" \t"), "model must be an exact catalog ID"},
      {"NULInModel", withModel(std::string("m\0x", 3)), "argument contains NUL"},
      {"NULInResume",
       [] {
         pty::Options options = withModel("m");
         options.ResumeSessionID = std::string("a\0b", 3);
         return options;
       }(),
       "argument contains NUL"},
      {"NULInExtra",
       [] {
         pty::Options options = withModel("m");
         options.ExtraArgs = {std::string("\0", 1)};
         return options;
       }(),
       "argument contains NUL"},
      {"NotInstalled",
       [] {
         pty::Options options = withModel("m");
         options.Executable = "";  // The test machine has no cursor-agent.
         return options;
       }(),
       "executable is not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto line = pty::buildCommand(c.options);
    ASSERT_FALSE(line);
    EXPECT_TRUE(base::Is(line.error(), pty::ErrInvalidOptions));
    // Every refusal carries the same prefix before its detail.
    EXPECT_EQ(line.error().message(), std::string("cursor pty: invalid options: ") + c.detail);
  }
}

TEST(FirstPromptArgumentsTest, APromptThatLooksLikeAnOptionFollowsTheEndOfOptions) {
  EXPECT_EQ(pty::firstPromptArguments("fix it"), std::vector<std::string>{"fix it"});
  EXPECT_EQ(pty::firstPromptArguments("--help me"), (std::vector<std::string>{"--", "--help me"}));
  // A lone "-" also gets the marker. A leading blank, as in " -x", makes the prompt no longer look
  // like an option.
  EXPECT_EQ(pty::firstPromptArguments("-"), (std::vector<std::string>{"--", "-"}));
  EXPECT_EQ(pty::firstPromptArguments(" -x"), std::vector<std::string>{" -x"});
}

TEST(TypedPromptTextTest, ControlCharactersBecomeVisibleAndLineBreaksStay) {
  struct Case {
    const char* name;
    std::string prompt;
    std::string want;
  } cases[] = {
      {"Plain", "fix the bug", "fix the bug"},
      {"LineFeedsAndTabsStay", "a\nb\tc", "a\nb\tc"},
      {"CarriageReturnLineFeed", "a\r\nb", "a\nb"},
      {"LoneCarriageReturn", "a\rb", "a\nb"},
      {"InterruptKey", "a\x03z", "a\xe2\x90\x83z"},  // U+2403
      {"Escape", "\x1b[201~", "\xe2\x90\x9b[201~"},  // U+241B
      {"Delete", "a\x7f", "a\xe2\x90\xa1"},          // U+2421
      {"EndOfFile", "\x04", "\xe2\x90\x84"},         // U+2404
      {"UnitSeparator", "\x1f", "\xe2\x90\x9f"},     // U+241F
      {"NonASCIIStays", "caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pty::typedPromptText(c.prompt), c.want);
  }
}

// The text is mapped first and then wrapped in the paste start and end sequences, so an escape
// inside it cannot end the paste early.
TEST(TypedPromptBytesTest, TheTextIsOneBracketedPaste) {
  EXPECT_EQ(pty::typedPromptBytes("a\x1b"
                                  "b\n"),
            "\x1b[200~a\xe2\x90\x9b"
            "b\n\x1b[201~");
}

TEST(PromptDigestTest, SurroundingBlanksDoNotCount) {
  // The digest is the SHA-256 hex of the trimmed prompt: 64 characters.
  EXPECT_EQ(pty::promptDigest("  hello\n"), base::SHA256Hex("hello"));
  EXPECT_EQ(pty::promptDigest("hello").size(), 64u);
}

}  // namespace
