/*
 * Formats what anomalies name: a text, quoted and cut short, and a span of time in whole
 * milliseconds.
 */
#include "soak/anomaly_text.h"

namespace soak {

std::string Shown(std::string_view text) {
  constexpr std::size_t kShown = 100;
  return "\"" + std::string(text.substr(0, kShown)) + (text.size() > kShown ? "...\"" : "\"");
}

// duration_cast truncates, so 1,999,999 ns reads "1 ms".
std::string Millis(std::chrono::nanoseconds span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) +
         " ms";
}

}  // namespace soak
