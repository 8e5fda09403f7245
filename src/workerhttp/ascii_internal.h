// ASCII helpers shared by the files of workerhttp.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace workerhttp::internal {

inline std::string LowerASCII(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

}  // namespace workerhttp::internal
