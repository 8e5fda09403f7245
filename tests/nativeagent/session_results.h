// Reading what an opened session hands the runtime: its next result, and the
// receipt of the prompt it delivered while opening.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/concurrency/chan.h"
#include "workercore/initial_receipt_session.h"
#include "workercore/result.h"
#include "workercore/session.h"

namespace nativeagent {

// The next result; an empty one, and a test failure, when none came within 30 s.
inline workercore::Result nextResult(workercore::Session& session) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::Result<std::optional<workercore::Result>> result = session.Results()->Recv(ctx);
  cancel();
  EXPECT_TRUE(result.has_value() && result->has_value()) << "no result";
  return result && *result ? **result : workercore::Result{};
}

// Checks a result that failed its turn or its session.
inline void expectFailed(const workercore::Result& result, std::string_view errorType,
                         std::string_view message) {
  EXPECT_EQ(result.Status, "error");
  EXPECT_EQ(result.ErrorType, errorType);
  EXPECT_EQ(result.ErrorMessage, message);
}

inline std::string initialReceipt(workercore::Session& session) {
  auto* capability = dynamic_cast<workercore::initialReceiptSession*>(&session);
  return capability != nullptr ? capability->InitialReceipt().ID : "(not offered)";
}

}  // namespace nativeagent
