/*
 * Wraps the text in a usageError so exitCodeFor can find it through base::As.
 */
#include "cmd/quorbel-worker-next/config/usage_error.h"

#include <memory>

namespace cmd {

base::Error NewUsageError(std::string text) {
  return base::Error(std::make_shared<usageError>(std::move(text)));
}

}  // namespace cmd
