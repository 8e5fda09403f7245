// The tail of an output stream that is kept only to explain a failure (an agent's
// standard error): bounded, so a chatty agent costs no more than the limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmorrow::internal::lines {

// Appends `data` to `tail` and keeps only its last `limit` bytes.
void AppendTail(std::string& tail, std::string_view data, std::size_t limit);

}  // namespace velmorrow::internal::lines
