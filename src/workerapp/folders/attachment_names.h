// Local names for ids and attached files: safe single path segments that never
// collide within one command.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "workercore/attachment.h"

namespace workerapp {

// Keeps A-Z, a-z, 0-9, "-" and "_", replaces every other byte by "_"; "_" for "".
std::string attachmentPathSegment(std::string_view text);

// The local file name of the attachment at `index`, unique within `used`, which it
// joins. Names are compared without regard to letter case, so that files differing
// only in case cannot overwrite each other on a case-insensitive volume; `used` holds
// the lower-cased forms.
std::string attachmentFileName(const workercore::Attachment& attachment, std::size_t index,
                               std::set<std::string>& used);

// text cut to at most `limit` bytes, never inside a UTF-8 character.
std::string_view cutAtCharacter(std::string_view text, std::size_t limit);

}  // namespace workerapp
