// The store's validation failures: one fixed failure value per code, with the text
// "store validation: " + code, which callers recognise with base::Is through any
// wrapping.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sprintf.h"

namespace store {

// The fixed value of a validation code ("private_directory", "posix_path_component",
// "ownership_schema", ...); null for a code the store does not know.
base::Error validationCode(std::string_view code);

// A failure carrying a category code and a branch code. Its text is the message,
// ": " and the category value's text (the message alone without a category); it
// wraps both values, so callers may test for either.
class validationFailure final : public base::ErrorDetail {
 public:
  validationFailure(std::string message, base::Error category, base::Error branch)
      : Message(std::move(message)), Category(std::move(category)), Branch(std::move(branch)) {}
  std::string message() const override;
  std::vector<base::Error> Unwrap() const override;

  std::string Message;
  base::Error Category;
  base::Error Branch;
};

// The formatted message wrapped around one code's value ("%s: %w"); the bare
// message for a code without a value.
base::Error invalidStore(std::string_view code, std::string_view format,
                         const std::vector<base::FormatArg>& args = {});

// A validationFailure with the formatted message and both codes' values.
base::Error invalidStoreBranch(std::string_view category, std::string_view branch,
                               std::string_view format,
                               const std::vector<base::FormatArg>& args = {});

// Permission bits as four octal digits, as the failures print them (0644 -> "0644").
std::string octalMode(unsigned mode);

}  // namespace store
