// New entries under names nobody holds yet: "<prefix><random decimal number>", drawn again
// while the name is taken, so an existing file or folder is never reused or replaced.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace mcpserve {

// Calls `create` with candidate names until it makes the entry (returns 0). A name that
// exists (EEXIST) or a call interrupted by a signal (EINTR) draws another, up to 100
// draws. Gives the name made. Fails with "<op> <folder>/<name>: <reason>" for any other
// errno `create` returns, or "<op> in <folder>: too many name clashes". Blocks only in
// `create`.
base::Result<std::string> createUnderFreshName(
    std::string_view folder, std::string_view prefix, std::string_view op,
    const std::function<int(const std::string&)>& create);

}  // namespace mcpserve
