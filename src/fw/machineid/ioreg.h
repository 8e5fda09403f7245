// Reading the macOS platform UUID out of `ioreg -rd1 -c IOPlatformExpertDevice`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace machineid {

// The trimmed value of the first "IOPlatformUUID" = "value" pair in the output (blank
// characters and line breaks allowed around "="); nullopt when there is none.
std::optional<std::string> platformUUIDFromIoreg(std::string_view output);

}  // namespace machineid
