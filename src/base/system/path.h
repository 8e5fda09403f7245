// Lexical path handling the Go way, for file paths and URL paths alike: nothing
// touches the file system and symbolic links are not resolved.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

// Go's path/filepath.Clean on Unix: repeated "/" folded, "." elements removed,
// "name/.." pairs removed, ".." at the start of a rooted path dropped, no trailing
// "/" except for the root itself; "" gives ".". (std::filesystem::lexically_normal
// differs on a trailing "/" and on "".)
std::string CleanPath(std::string_view path);

// Go's path.Join: the non-empty elements joined with "/" and cleaned; "" when every
// element is empty.
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Go's filepath.Dir: everything before the last "/", cleaned; "." when there is no
// "/", "/" for a path directly under the root.
std::string DirPath(std::string_view path);

// Go's filepath.Base: the last element with trailing "/" removed; "." for "" and "/"
// for a path made only of "/".
std::string BasePath(std::string_view path);

// Go's filepath.Abs: path joined to the current directory when relative, then
// cleaned. Fails only when the current directory cannot be read ("getwd: ...").
Result<std::string> AbsolutePath(std::string_view path);

}  // namespace base
