// The folder a benchmark writes into: a fresh one under $QUORBEL_BENCH_DIR, else
// under the working directory, so the figures come from the disk being measured.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace benchdir {

// A new folder named prefix-XXXXXX; aborts when it cannot be made.
inline std::filesystem::path Make(const std::string& prefix) {
  const char* configured = std::getenv("QUORBEL_BENCH_DIR");
  std::string pattern = std::string(configured ? configured : ".") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

}  // namespace benchdir
