// A failed system call as a value: "open /run/x.lock: permission denied", keeping the
// errno so callers can branch on it without reading the text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The operation, the path it concerned (may be empty) and the errno it failed with.
// Its text is "op path: reason" (or "op: reason"), the reason being the system's
// description in lower case, as Go prints a *PathError.
class OSError final : public ErrorDetail {
 public:
  OSError(std::string op, std::string path, int errnum)
      : Op(std::move(op)), Path(std::move(path)), Errno(errnum) {}
  std::string message() const override;

  std::string Op;
  std::string Path;
  int Errno;
};

// "op: reason" for errnum.
Error ErrnoError(std::string_view op, int errnum);
// "op path: reason" for errnum.
Error PathError(std::string_view op, std::string_view path, int errnum);
// The system's description of errnum with a lower-case first letter.
std::string ErrnoText(int errnum);
// True when err (or anything it wraps) is an OSError with that errno.
bool IsErrno(const Error& err, int errnum);

}  // namespace base
