// The fake backend's poll: commands waiting for the worker and the view interest the
// next reply carries.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fakebackend {

// Safe for the server's threads and the test's thread at once.
class PollState {
 public:
  // Whether the execution named by a command still waits for its claim.
  using Unclaimed = std::function<bool(const std::string& executionID)>;

  // Queues a command object for the next poll.
  void Deliver(nlohmann::json command);
  // The "session_log_interest" of every later reply; nullopt leaves it out.
  void SetLogInterest(std::optional<nlohmann::json> interest);
  // From now on a command that names an execution ("execution_id") is offered on every
  // poll until its execution was claimed, as the real backend offers its unclaimed
  // work; a command that names none still goes once. Off unless asked for: every
  // command goes out once.
  void OfferUntilClaimed();

  // GET /worker/poll: {"commands": the queued commands, "session_log_interest": the
  // interest, when one is set}. A command that went out is forgotten, unless
  // OfferUntilClaimed holds it for the next poll while `unclaimed` says its execution
  // waits; one whose execution was claimed since is not offered again. `unclaimed` is
  // called under this state's lock.
  nlohmann::json Take(const Unclaimed& unclaimed);

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> commands_;
  std::optional<nlohmann::json> interest_;
  bool untilClaimed_ = false;
};

}  // namespace fakebackend
