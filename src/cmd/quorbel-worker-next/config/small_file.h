// Reading a small configuration file whole, with a bound so that a damaged or hostile
// file cannot make the worker read without end.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace cmd {

// The configuration files the worker reads are a few hundred bytes; 1 MiB is ample.
inline constexpr std::size_t kSmallFileLimit = 1 << 20;

// The file's bytes. Fails with the open's PathError unchanged (so ENOENT can be
// recognised), the read's, or "<path> exceeds 1 MiB".
base::Result<std::string> readSmallFile(const std::string& path);

}  // namespace cmd
