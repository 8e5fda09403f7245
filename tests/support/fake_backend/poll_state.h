// The fake backend's poll: commands waiting for the worker and the view interest the
// next reply carries.
#pragma once

#include <cstddef>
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
  // From now on a command that names an execution ("execution_id") is offered again
  // every `everyPolls` polls until its execution was claimed, as the real backend offers
  // its unclaimed work (a claim refused for another member of its group drops the whole
  // group, which only a later offer brings back); a command that names none still goes
  // once. Off unless asked for: every command goes out once.
  void OfferUntilClaimed(std::size_t everyPolls = 1);
  // A command that went out is offered no more, as a backend withdraws the work a stop
  // overtook.
  void Withdraw(const std::string& commandID);

  // GET /worker/poll: {"commands": the queued commands, "session_log_interest": the
  // interest, when one is set}. A command that went out is forgotten, unless
  // OfferUntilClaimed holds it for a later poll while `unclaimed` says its execution
  // waits; one whose execution was claimed since is not offered again. `unclaimed` is
  // called under this state's lock.
  nlohmann::json Take(const Unclaimed& unclaimed);

 private:
  struct queuedCommand {
    nlohmann::json command;
    std::optional<std::size_t> offeredAt;  // The poll that last offered it.
  };

  std::mutex mu_;
  std::vector<queuedCommand> commands_;
  std::optional<nlohmann::json> interest_;
  bool untilClaimed_ = false;
  std::size_t everyPolls_ = 1;
  std::size_t polls_ = 0;
};

}  // namespace fakebackend
