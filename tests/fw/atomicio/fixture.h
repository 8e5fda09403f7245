// Shared set-up for the atomicio suites: a scratch folder, and the operation slots
// put back to the platform's after every test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fw/atomicio/operations.h"
#include "support/temp_dir.h"

namespace atomiciotest {

class AtomicioTest : public testing::Test {
 protected:
  void TearDown() override { atomicio::Ops() = atomicio::DefaultOperations(); }
  std::string At(const std::string& name) const { return (dir_.path() / name).string(); }

  testsupport::TempDir dir_;
};

}  // namespace atomiciotest
