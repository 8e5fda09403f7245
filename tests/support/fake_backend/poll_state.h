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
  // Queues a command object for the next poll.
  void Deliver(nlohmann::json command);
  // The "session_log_interest" of every later reply; nullopt leaves it out.
  void SetLogInterest(std::optional<nlohmann::json> interest);
  // From now on each command with an execution is handed out again `everyPolls` polls
  // after it last went while `unclaimed` says so of it, as a backend does with work no
  // worker took (a claim refused for another member of its group drops the group).
  // Off unless asked for: a command goes once.
  void OfferAgainWhile(std::function<bool(const nlohmann::json& command)> unclaimed,
                       std::size_t everyPolls);
  // The command is handed out no more, as a backend withdraws work a stop overtook.
  void Withdraw(const std::string& commandID);

  // GET /worker/poll: {"commands": the queued commands (then forgotten) and those due
  // again, "session_log_interest": the interest, when one is set}.
  nlohmann::json Take();

 private:
  struct handedOut {
    nlohmann::json command;
    std::size_t atPoll = 0;
  };

  std::mutex mu_;
  std::vector<nlohmann::json> commands_;
  std::optional<nlohmann::json> interest_;
  std::function<bool(const nlohmann::json&)> unclaimed_;
  std::size_t everyPolls_ = 0;
  std::size_t polls_ = 0;
  std::vector<handedOut> handedOut_;  // Offered again while unclaimed.
};

}  // namespace fakebackend
