// The guarded readers and writers the configuration writers of `mcp-serve` share: JSON
// objects, UTF-8 text and TOML, each read and written through the link-refusing safe
// reader and writer. An existing file that does not hold what its kind promises blocks
// the write, so a file the user broke is never overwritten blindly. Files are written
// with mode 0600, missing folders made 0700. Paths in the texts are as the caller gave
// them. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace mcpserve {

// Files read by these functions may hold at most this many bytes.
inline constexpr std::size_t kGuardedFileLimit = 16 << 20;

// Succeeds for a missing file and for one holding valid UTF-8. Fails with the read
// check's failure, "read text artifact <path>: <cause>" (the cause stays recognisable) or
// "parse text artifact <path>: invalid UTF-8".
base::Error validateExistingText(std::string_view path);

// The TOML file's bytes unchanged ("" when it is missing), once they parse as TOML.
// Fails with the read check's failure, "read TOML config <path>: <cause>" or "parse TOML
// config <path>: <the parser's text>".
base::Result<std::string> readTOMLForWrite(std::string_view path);

// The JSON object in the file ({} when it is missing). Fails with the read check's
// failure, "read JSON config <path>: <cause>", "parse JSON config <path>: <the decoder's
// text>" (a list, text, number or boolean included) or "parse JSON config <path>: root
// must be an object" for null.
base::Result<nlohmann::json> readJSONObject(std::string_view path);

// Writes `value` indented by two blanks with a final line feed, <, > and & escaped as
// \u003c, \u003e and \u0026. An existing file that readJSONObject refuses blocks the
// write with that failure.
base::Error writeJSONFile(std::string_view path, const nlohmann::json& value);

// Writes `text`, which must be valid UTF-8 ("parse text artifact <path>: invalid UTF-8"),
// over a file validateExistingText accepts.
base::Error writeTextFile(std::string_view path, std::string_view text);

}  // namespace mcpserve
