#include "support/fake_backend/poll_state.h"

namespace fakebackend {

void PollState::Deliver(nlohmann::json command) {
  std::lock_guard lock(mu_);
  commands_.push_back(std::move(command));
}

void PollState::SetLogInterest(std::optional<nlohmann::json> interest) {
  std::lock_guard lock(mu_);
  interest_ = std::move(interest);
}

nlohmann::json PollState::Take() {
  std::lock_guard lock(mu_);
  nlohmann::json reply = {{"commands", std::move(commands_)}};
  commands_.clear();
  if (interest_) reply["session_log_interest"] = *interest_;
  return reply;
}

}  // namespace fakebackend
