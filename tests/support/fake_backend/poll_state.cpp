#include "support/fake_backend/poll_state.h"

#include "support/fake_backend/json_members.h"

namespace fakebackend {

void PollState::Deliver(nlohmann::json command) {
  std::lock_guard lock(mu_);
  commands_.push_back(std::move(command));
}

void PollState::SetLogInterest(std::optional<nlohmann::json> interest) {
  std::lock_guard lock(mu_);
  interest_ = std::move(interest);
}

void PollState::OfferUntilClaimed() {
  std::lock_guard lock(mu_);
  untilClaimed_ = true;
}

nlohmann::json PollState::Take(const Unclaimed& unclaimed) {
  std::lock_guard lock(mu_);
  nlohmann::json offered = nlohmann::json::array();
  std::vector<nlohmann::json> kept;
  for (nlohmann::json& command : commands_) {
    const std::string executionID = untilClaimed_ ? TextMember(command, "execution_id") : "";
    if (executionID.empty()) {
      offered.push_back(std::move(command));
    } else if (unclaimed(executionID)) {
      offered.push_back(command);
      kept.push_back(std::move(command));
    }
  }
  commands_ = std::move(kept);
  nlohmann::json reply = {{"commands", std::move(offered)}};
  if (interest_) reply["session_log_interest"] = *interest_;
  return reply;
}

}  // namespace fakebackend
