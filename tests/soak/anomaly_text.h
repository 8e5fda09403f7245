// How the soak's anomalies show what they name: a text, quoted and cut short, and a
// span of time in milliseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace soak {

// `text` in quotes, its first 100 bytes and "..." when it is longer.
std::string Shown(std::string_view text);

// "1234 ms".
std::string Millis(std::chrono::nanoseconds span);

}  // namespace soak
