// Shared set-up for the store suites: a scratch folder, and the operation slots put
// back to the platform's after every test.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "store/operations.h"
#include "store/validation.h"
#include "support/temp_dir.h"

namespace storetest {

// True when err wraps the values of both codes.
inline bool HasCodes(const base::Error& err, const char* category, const char* branch) {
  return base::Is(err, store::validationCode(category)) &&
         base::Is(err, store::validationCode(branch));
}

class StoreTest : public testing::Test {
 protected:
  void TearDown() override { store::Ops() = store::DefaultOperations(); }
  std::string At(const std::string& name) const { return (dir_.path() / name).string(); }
  // Makes the store believe another user is running it.
  static void PretendAnotherUser() {
    store::Ops().EffectiveUID = [] { return static_cast<uid_t>(::geteuid() + 4242); };
  }

  testsupport::TempDir dir_;
};

}  // namespace storetest
