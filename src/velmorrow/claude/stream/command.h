// The claude command line and the stream-json input frame of one prompt.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "velmorrow/claude/stream/options.h"

namespace velmorrow::claude::stream {

// The whole argument list: the program, the fixed stream-json flags, each set
// option's flag and value, then ExtraArgs. Fails, wrapping ErrInvalidOptions, when
// no executable is given and `claude` is not on the search path ("executable is not
// installed") or when an argument holds a NUL ("argument contains NUL").
base::Result<std::vector<std::string>> buildCommand(const Options& options);

// One user prompt as a JSON line (keys in byte order, ending in a line feed) for
// the given session id, empty when none is known yet.
std::string inputFrame(std::string_view sessionID, std::string_view prompt);

}  // namespace velmorrow::claude::stream
