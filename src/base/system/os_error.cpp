#include "base/system/os_error.h"

#include <cctype>
#include <cstring>
#include <memory>

namespace base {

std::string OSError::message() const {
  std::string text = Op;
  if (!Path.empty()) text += " " + Path;
  return text + ": " + ErrnoText(Errno);
}

Error ErrnoError(std::string_view op, int errnum) { return PathError(op, "", errnum); }

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return Error(std::make_shared<OSError>(std::string(op), std::string(path), errnum));
}

std::string ErrnoText(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text, which may or may not be buffer.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool IsErrno(const Error& err, int errnum) {
  // Every node, not only the first OSError: a joined failure may hold several.
  return FindDetail(err, [errnum](const ErrorDetail& detail) {
           const auto* failure = dynamic_cast<const OSError*>(&detail);
           return failure != nullptr && failure->Errno == errnum;
         }) != nullptr;
}

}  // namespace base
