// Go's decoder takes strings that the strict parser refuses: it reads each invalid
// UTF-8 byte and each unpaired surrogate escape as U+FFFD. This makes that repair.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base::json::internal {

// `text` with, inside JSON strings only, every invalid UTF-8 byte replaced by the
// bytes of U+FFFD and every unpaired \uD800-\uDFFF escape by \ufffd; nullopt when
// there was nothing to repair.
std::optional<std::string> RepairStrings(std::string_view text);

}  // namespace base::json::internal
