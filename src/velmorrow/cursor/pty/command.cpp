/*
 * Turns Options into the agent's argument vector and turns a prompt into each form it takes: a
 * plain argument for the first prompt, and sanitised, bracket-pasted bytes for prompts typed
 * later. A trimmed SHA-256 digest lets a prompt be matched with the text a hook reports.
 */
#include "velmorrow/cursor/pty/command.h"

#include <array>
#include <cstdint>

#include "base/processes/spawn.h"
#include "base/sprintf.h"
#include "base/system/hash.h"
#include "base/text/strings.h"
#include "velmorrow/cursor/pty/errors.h"

namespace velmorrow::cursor::pty {
namespace {

// Bracketed-paste markers wrapped around typed text, so that its line feeds stay inside the paste
// instead of submitting the prompt.
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
constexpr char32_t kControlPictures = 0x2400;
constexpr char32_t kDeletePicture = 0x2421;

// Encodes only three-byte code points. For example, ESC (0x1B) gives 0x241B, whose bytes are E2 90
// 9B.
void appendUTF8(std::string& out, char32_t code) {
  // Control pictures lie in U+2400..U+2421: always three bytes.
  out.push_back(static_cast<char>(0xE0 | (code >> 12)));
  out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
}

bool hasNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

base::Result<std::vector<std::string>> buildCommand(const Options& options) {
  std::string executable = options.Executable;
  if (executable.empty()) {
    base::Result<std::string> found = base::LookPath("cursor-agent");
    if (!found)
      return base::Fail(base::Errorf("%w: executable is not installed", ErrInvalidOptions));
    executable = *found;
  }
  // The model is trimmed before it is checked, and the check is case-sensitive: " auto " is
  // rejected, but "Auto" passes.
  std::string model(base::TrimSpace(options.Model));
  if (model.empty() || model == "auto" || model == "default")
    return base::Fail(base::Errorf("%w: model must be an exact catalog ID", ErrInvalidOptions));

  std::vector<std::string> command = {executable, "--trust", "--approve-mcps", "--workspace", ".",
                                      "--model",  model};
  if (!options.ResumeSessionID.empty()) {
    command.push_back("--resume");
    command.push_back(options.ResumeSessionID);
  }
  if (options.Dangerous) command.push_back("--force");
  command.insert(command.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
  // Every argument is checked once the vector is complete, so the looked-up executable, the resume
  // id and ExtraArgs are all covered.
  for (const std::string& argument : command)
    if (hasNUL(argument))
      return base::Fail(base::Errorf("%w: argument contains NUL", ErrInvalidOptions));
  return command;
}

std::vector<std::string> firstPromptArguments(std::string_view prompt) {
  // For example, "-v" becomes {"--", "-v"}, while "fix it" stays one argument.
  if (prompt.starts_with("-")) return {"--", std::string(prompt)};
  return {std::string(prompt)};
}

std::string typedPromptText(std::string_view prompt) {
  std::string text;
  text.reserve(prompt.size());
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    auto byte = static_cast<unsigned char>(prompt[i]);
    // A CR LF pair becomes one line feed, and so does a lone CR. For example, "a\r\nb" and "a\rb"
    // both give "a\nb".
    if (byte == '\r') {
      text.push_back('\n');
      if (i + 1 < prompt.size() && prompt[i + 1] == '\n') ++i;
    } else if (byte == '\n' || byte == '\t' || (byte >= 0x20 && byte != 0x7F)) {
      text.push_back(prompt[i]);
    } else {
      // Each remaining byte becomes one control picture. For example, 0x03 becomes U+2403.
      appendUTF8(text, byte == 0x7F ? kDeletePicture : kControlPictures + byte);
    }
  }
  return text;
}

std::string typedPromptBytes(std::string_view prompt) {
  std::string bytes(kPasteStart);
  bytes += typedPromptText(prompt);
  bytes += kPasteEnd;
  return bytes;
}

// Both sides are trimmed before hashing, so "hi\n" and "hi" give the same digest.
std::string promptDigest(std::string_view text) { return base::SHA256Hex(base::TrimSpace(text)); }

}  // namespace velmorrow::cursor::pty
