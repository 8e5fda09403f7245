#include "base/system/sodium.h"

#include <sodium.h>

namespace base {

Error InitSodium() {
  // A function-local static is initialised exactly once, even under concurrent
  // first calls.
  static const Error failure =
      sodium_init() < 0 ? New("libsodium could not be initialised") : Error();
  return failure;
}

}  // namespace base
