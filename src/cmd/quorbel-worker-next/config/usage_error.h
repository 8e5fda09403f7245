// A command-line or request fault: the process then exits with code 2, wherever the
// failure sits in a chain of wrapped failures.
#pragma once

#include <string>

#include "base/error.h"

namespace cmd {

// Found with base::As<usageError>; its text is the whole message.
class usageError final : public base::ErrorDetail {
 public:
  explicit usageError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

// A usageError with the given text.
base::Error NewUsageError(std::string text);

}  // namespace cmd
