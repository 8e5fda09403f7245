// The Cursor agent's transcript: a file of JSON lines in which the agent records the
// conversation. A turn's reply text is taken from it, read only, and only from a
// transcript file inside the agent's own projects folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nativeagent {

// Gives the folder transcripts must lie in.
using cursorTranscriptRoot = std::function<base::Result<std::string>()>;

// The absolute path of ".cursor/projects" in the user's home folder ($HOME); a
// failure without a home folder.
base::Result<std::string> defaultCursorTranscriptRoot();

// Whether the absolute path may be read as a transcript: it lies strictly inside the
// root (compared lexically) and ends in ".jsonl". A root that cannot be found
// refuses every path.
bool cursorTranscriptPathAllowed(const std::string& path, const cursorTranscriptRoot& root);

// The assistant's text after the transcript's last user line: the trimmed non-blank
// text items of its assistant lines, joined by line feeds. Empty for a blank or
// refused path, a symbolic link or anything but a regular file, a file over 16 MiB,
// a line over 4 MiB or a read failure. Lines that are not such records are skipped.
std::string cursorTranscriptOutput(std::string_view path, const cursorTranscriptRoot& root);

// The reply of the conversation's turn numbered `turn` (from 0) to `prompt`: the
// assistant text after its own user line, up to the next user line, joined as
// cursorTranscriptOutput joins it. Its user line is the last one, of number `turn`
// or lower (a turn that failed may have written none), whose text holds the prompt
// (trimmed). std::nullopt while the transcript does not hold the reply yet: no such
// user line (or no file), or no assistant text after it and no later user line. A
// path that is refused or cannot be read gives "".
std::optional<std::string> cursorTurnReply(std::string_view path, const cursorTranscriptRoot& root,
                                           std::uint64_t turn, std::string_view prompt);

}  // namespace nativeagent
