// The fake backend's poll: commands waiting for the worker and the view interest the
// next reply carries.
#pragma once

#include <mutex>
#include <optional>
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

  // GET /worker/poll: {"commands": the queued commands (then forgotten),
  // "session_log_interest": the interest, when one is set}.
  nlohmann::json Take();

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> commands_;
  std::optional<nlohmann::json> interest_;
};

}  // namespace fakebackend
