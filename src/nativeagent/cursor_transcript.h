// The Cursor agent's transcript: a file of JSON lines in which the agent records the
// conversation. A turn's reply text is taken from it, read only, and only from a
// transcript file inside the agent's own projects folder.
#pragma once

#include <functional>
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

}  // namespace nativeagent
