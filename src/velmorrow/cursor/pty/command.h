// The agent's command line, and the form in which a prompt reaches it: as the last
// argument for the first prompt, typed into the terminal for later ones.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmorrow/cursor/pty/options.h"

namespace velmorrow::cursor::pty {

// The executable (Options.Executable, else "cursor-agent" from the search path),
// "--trust", "--approve-mcps", "--workspace", ".", "--model" and the trimmed model,
// "--resume" and the id when resuming, "--force" when dangerous, then ExtraArgs.
// Fails with ErrInvalidOptions and "executable is not installed", "model must be an
// exact catalog ID" (empty, "auto" or "default") or "argument contains NUL".
base::Result<std::vector<std::string>> buildCommand(const Options& options);

// The arguments that carry the first prompt: the prompt itself, after "--" when it
// begins with "-" so that the agent cannot take it for an option.
std::vector<std::string> firstPromptArguments(std::string_view prompt);

// The prompt's text as the agent receives it when typed: line breaks (CR LF, CR)
// become line feeds, and every other control character but the tab (C0, ESC
// included, and DEL) becomes its visible Unicode control picture (U+2400 plus its
// code; U+2421 for DEL), so that no byte of a prompt acts as a key.
std::string typedPromptText(std::string_view prompt);

// The bytes typed for a later prompt before its submitting carriage return: the
// typed text as one bracketed paste, in which line feeds stay line breaks instead
// of submitting early.
std::string typedPromptBytes(std::string_view prompt);

// Lower-case hexadecimal SHA-256 of the text with surrounding white space removed:
// how a prompt is matched against the one a hook reports (hooks report it trimmed).
std::string promptDigest(std::string_view text);

}  // namespace velmorrow::cursor::pty
