// Cuts secret-looking inline assignments ("api_key=...", "Authorization: ...") out of
// free text before the text is published or logged.
#pragma once

#include <string>
#include <string_view>

namespace secret {

// Returns `text` unchanged when it holds no secret-looking assignment; otherwise the
// text before the first one followed by "<redacted>" (the key, the separator, the
// value and everything after it are dropped). An assignment, matched regardless of
// letter case: an optional quote, a key that is "authorization" or a run of letters,
// digits, "_" and "-" containing api[_-]key, token, password, passwd, secret, cookie
// or private[_-]key, an optional quote, white space, ":" or "=". Never fails; safe
// from any thread; linear in the text's length.
std::string RedactInlineAssignments(std::string_view text);

}  // namespace secret
