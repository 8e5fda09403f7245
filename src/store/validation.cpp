/*
 * Turns store validation codes into fixed failure values and builds the failures that carry them.
 * Each value is made once, so a code always yields the same object, and base::Is can match it
 * through wrapping. invalidStore wraps a formatted message around one code's value.
 * invalidStoreBranch instead builds a validationFailure holding a category value and a branch
 * value, and its Unwrap reports both.
 */
#include "store/validation.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace store {
namespace {

// A code's position here is also its value's position in codeValues(), since both are filled and
// searched with the same index.
constexpr std::array<std::string_view, 21> kCodes = {
    "private_directory",
    "posix_path_component",
    "directory_mode",
    "posix_directory_mode",
    "regular_file",
    "posix_regular_file",
    "file_mode",
    "posix_file_mode",
    "posix_file_owner",
    "multiple_links",
    "posix_multiple_links",
    "symlink",
    "posix_parent_symlink",
    "posix_parent_component",
    "posix_destination_symlink",
    "posix_destination_file",
    "posix_destination_links",
    "ownership_schema",
    "ownership_pid",
    "ownership_arrays",
    "ownership_group",
};

// Made once, on first use, and never changed: the values' identities are what
// callers compare against.
const std::array<base::Error, kCodes.size()>& codeValues() {
  // A function-local static is initialised once, even with concurrent first callers, so one code
  // never gets two values.
  static const auto values = [] {
    std::array<base::Error, kCodes.size()> made;
    for (std::size_t i = 0; i < kCodes.size(); ++i)
      made[i] = base::Sentinel("store validation: " + std::string(kCodes[i]));
    return made;
  }();
  return values;
}

}  // namespace

// Linear search over the codes: "posix_file_owner" matches at index 8 and returns codeValues()[8].
base::Error validationCode(std::string_view code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i)
    if (kCodes[i] == code) return codeValues()[i];
  return nullptr;
}

std::string validationFailure::message() const {
  if (!Category) return Message;
  return Message + ": " + Category.message();
}

std::vector<base::Error> validationFailure::Unwrap() const {
  std::vector<base::Error> causes;
  if (Category) causes.push_back(Category);
  if (Branch) causes.push_back(Branch);
  return causes;
}

base::Error invalidStore(std::string_view code, std::string_view format,
                         const std::vector<base::FormatArg>& args) {
  std::string message = base::Sprintf(format, args);
  base::Error value = validationCode(code);
  // With an unknown code the failure is a plain message that no code's value matches.
  if (!value) return base::New(std::move(message));
  return base::Errorf("%s: %w", message, value);
}

base::Error invalidStoreBranch(std::string_view category, std::string_view branch,
                               std::string_view format, const std::vector<base::FormatArg>& args) {
  return base::Error(std::make_shared<validationFailure>(
      base::Sprintf(format, args), validationCode(category), validationCode(branch)));
}

// Zero-padded to four digits: 0600 gives "0600" and 07 gives "0007".
std::string octalMode(unsigned mode) { return fmt::format("{:04o}", mode); }

}  // namespace store
