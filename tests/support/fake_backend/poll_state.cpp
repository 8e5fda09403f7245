#include "support/fake_backend/poll_state.h"

#include <algorithm>
#include <utility>

namespace fakebackend {

void PollState::Deliver(nlohmann::json command) {
  std::lock_guard lock(mu_);
  commands_.push_back(std::move(command));
}

void PollState::SetLogInterest(std::optional<nlohmann::json> interest) {
  std::lock_guard lock(mu_);
  interest_ = std::move(interest);
}

void PollState::OfferAgainWhile(std::function<bool(const nlohmann::json&)> unclaimed,
                                std::size_t everyPolls) {
  std::lock_guard lock(mu_);
  unclaimed_ = std::move(unclaimed);
  everyPolls_ = std::max<std::size_t>(everyPolls, 1);
}

void PollState::Withdraw(const std::string& commandID) {
  std::lock_guard lock(mu_);
  std::erase_if(handedOut_,
                [&](const handedOut& out) { return out.command.value("id", "") == commandID; });
}

nlohmann::json PollState::Take() {
  std::lock_guard lock(mu_);
  ++polls_;
  std::vector<nlohmann::json> commands = std::exchange(commands_, {});
  if (unclaimed_) {
    auto queued = [&commands](const nlohmann::json& command) {
      return std::ranges::any_of(commands, [&](const nlohmann::json& fresh) {
        return fresh.value("id", "") == command.value("id", "");
      });
    };
    std::erase_if(handedOut_, [&](const handedOut& out) { return !unclaimed_(out.command); });
    for (handedOut& out : handedOut_) {
      if (polls_ - out.atPoll < everyPolls_ || queued(out.command)) continue;
      commands.push_back(out.command);
      out.atPoll = polls_;
    }
    for (const nlohmann::json& command : commands) {
      if (!command.contains("execution_id")) continue;
      auto known = std::ranges::find_if(handedOut_, [&](const handedOut& out) {
        return out.command.value("id", "") == command.value("id", "");
      });
      if (known == handedOut_.end())
        handedOut_.push_back({command, polls_});
      else
        known->atPoll = polls_;
    }
  }
  nlohmann::json reply = {{"commands", std::move(commands)}};
  if (interest_) reply["session_log_interest"] = *interest_;
  return reply;
}

}  // namespace fakebackend
