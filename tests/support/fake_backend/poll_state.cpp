/*
 * Holds the queue that the worker's poll drains, behind one mutex. Deliver appends commands, Take
 * builds each reply and decides which commands stay queued, and Withdraw removes already-offered
 * commands by id.
 */
#include "support/fake_backend/poll_state.h"

#include <algorithm>

#include "support/fake_backend/json_members.h"

namespace fakebackend {

void PollState::Deliver(nlohmann::json command) {
  std::lock_guard lock(mu_);
  commands_.push_back({.command = std::move(command), .offeredAt = std::nullopt});
}

void PollState::SetLogInterest(std::optional<nlohmann::json> interest) {
  std::lock_guard lock(mu_);
  interest_ = std::move(interest);
}

void PollState::OfferUntilClaimed(std::size_t everyPolls) {
  std::lock_guard lock(mu_);
  untilClaimed_ = true;
  // An interval of 0 is raised to 1, which resends on every poll.
  everyPolls_ = std::max<std::size_t>(everyPolls, 1);
}

void PollState::Withdraw(const std::string& commandID) {
  std::lock_guard lock(mu_);
  std::erase_if(commands_, [&](const queuedCommand& queued) {
    // Only commands offered at least once are removed; a matching command not yet offered stays
    // queued.
    return queued.offeredAt && TextMember(queued.command, "id") == commandID;
  });
}

nlohmann::json PollState::Take(const Unclaimed& unclaimed) {
  std::lock_guard lock(mu_);
  ++polls_;
  nlohmann::json offered = nlohmann::json::array();
  std::vector<queuedCommand> kept;
  for (queuedCommand& queued : commands_) {
    const std::string executionID = untilClaimed_ ? TextMember(queued.command, "execution_id") : "";
    // With resending off, or for a command without "execution_id", the command is offered and not
    // kept, so it goes out once.
    if (executionID.empty()) {
      offered.push_back(std::move(queued.command));
      continue;
    }
    // Once its execution is claimed, a command leaves the queue for good without another offer.
    if (!unclaimed(executionID)) continue;
    // A command is resent once everyPolls_ polls have passed. With everyPolls_ at 3 and a first
    // offer on poll 5, polls 6 and 7 skip it and poll 8 offers it again.
    if (!queued.offeredAt || polls_ - *queued.offeredAt >= everyPolls_) {
      offered.push_back(queued.command);
      queued.offeredAt = polls_;
    }
    kept.push_back(std::move(queued));
  }
  commands_ = std::move(kept);
  nlohmann::json reply = {{"commands", std::move(offered)}};
  if (interest_) reply["session_log_interest"] = *interest_;
  return reply;
}

}  // namespace fakebackend
