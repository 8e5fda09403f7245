// libsodium must be initialised once before use; every user of it in the worker
// goes through here.
#pragma once

#include "base/error.h"

namespace base {

// Calls sodium_init() once per process, whichever thread comes first; later calls
// return the first outcome. Fails only when libsodium cannot start (no system
// random source), which matters to callers that need randomness.
Error InitSodium();

}  // namespace base
