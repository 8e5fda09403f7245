/*
 * Bound's context ends with its parent or with the closing context; Closing owns the context that
 * Begin cancels.
 */
#include "velmorrow/internal/prompts/tracker.h"

namespace velmorrow::internal::prompts {

Bound::Bound(const base::Context& parent, const base::Context& closing)
    : bound_(base::WithCancel(parent)), onClose_(base::AfterDone(closing, bound_.second)) {}

Bound::~Bound() {
  // Unhooks from the closing context before releasing the bound one.
  onClose_.Stop();
  bound_.second();
}

Closing::Closing() : closing_(base::WithCancel(base::Context::Background())) {}

Closing::~Closing() { closing_.second(); }

}  // namespace velmorrow::internal::prompts
