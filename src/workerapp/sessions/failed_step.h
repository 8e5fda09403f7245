// How a failed step of starting or delivering work is settled, and what the session
// loop's update stop answers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace workerapp {

// The indexes of the account-authentication settlement: executions before `first` are
// left alone, those below `unknownEnd` may have reached the agent, those below
// `boundaryEnd` hold a committed input receipt.
struct accountAuthIndexes {
  std::size_t first = 0;
  std::size_t unknownEnd = 0;
  std::size_t boundaryEnd = 0;
};

// One failed step and the tests it names, in the order they are made.
struct failedStep {
  // The error type of the failure report when neither test applies.
  std::string_view kind;
  // The settlement for an update when the gate has closed; null when the step does
  // not test the gate.
  std::function<void()> forUpdate;
  // The account-authentication settlement when the authentication changed; nullopt
  // when the step does not test it.
  std::optional<accountAuthIndexes> forAccountAuth;
};

// What stopping a session for an update answers its loop.
struct updateStop {
  base::Error failure;
  // The agent was stopped and the session torn down, whatever the failure says: the
  // loop ends, since everything it held has been settled.
  bool sessionEnded = false;
};

}  // namespace workerapp
