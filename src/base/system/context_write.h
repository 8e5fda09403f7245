// Writing to a peer that may stop reading: a non-blocking descriptor, waited on
// with poll and given up when the context ends, so no writer blocks forever.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/concurrency/context.h"
#include "base/error.h"

namespace base {

// Writes every byte of `bytes` to the non-blocking descriptor fd, waiting for room
// while the context runs. Fails with ctx.Err() when the context ends first (some
// bytes may have been written; none when it had ended before the call), or with the
// write failure ("write: ..."). When `written` is given it receives how many bytes
// went out, so a caller can tell a line cut off from one never begun. Blocks the
// calling thread; safe from any thread for distinct descriptors.
Error WriteAllWithContext(const Context& ctx, int fd, std::string_view bytes,
                          std::size_t* written = nullptr);

}  // namespace base
