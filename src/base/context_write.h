// Writing to a peer that may stop reading: a non-blocking descriptor, waited on
// with poll and given up when the context ends, so no writer blocks forever.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Writes every byte of `bytes` to the non-blocking descriptor fd, waiting for room
// while the context runs. Fails with ctx.Err() when the context ends first (some
// bytes may have been written), or with the write failure ("write: ..."). Blocks the
// calling thread; safe from any thread for distinct descriptors.
Error WriteAllWithContext(const Context& ctx, int fd, std::string_view bytes);

}  // namespace base
