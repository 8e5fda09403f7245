/*
 * Holds the fake backend's state. Attached files are kept here under mu_, and each route group's
 * part keeps its own lock. OfferCommand records an execution that awaits its claim and queues the
 * command for a poll. Dump writes the ToJSON snapshot to dir/state.json.
 */
#include "support/fake_backend/backend_state.h"

#include <cstdint>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "base/system/hash.h"
#include "support/fake_backend/json_members.h"

namespace fakebackend {

void BackendState::PutFile(const std::string& id, std::string bytes) {
  std::lock_guard lock(mu_);
  // Assigning a new shared pointer replaces the entry, but a reply already holding the previous
  // bytes keeps them alive.
  files_[id] = std::make_shared<const std::string>(std::move(bytes));
}

std::shared_ptr<const std::string> BackendState::File(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto found = files_.find(id);
  if (found == files_.end()) return nullptr;
  return found->second;
}

void BackendState::OfferCommand(const nlohmann::json& command) {
  std::string executionID = TextMember(command, "execution_id");
  if (!executionID.empty()) {
    // A revision of 0 or below is recorded as 1, so 0 becomes 1 and 3 stays 3.
    std::int64_t revision = IntMember(command, "execution_revision");
    executions_.Put(executionID, TextMember(command, "session_id"), TextMember(command, "id"),
                    revision > 0 ? revision : 1);
  }
  polls_.Deliver(command);
}

nlohmann::json BackendState::ToJSON() const {
  std::lock_guard lock(mu_);
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [id, bytes] : files_)
    files[id] = {{"size", bytes->size()}, {"sha256", base::SHA256Hex(*bytes)}};
  return {{"files", files},
          {"registrations", registrations_.ToJSON()},
          {"executions", executions_.ToJSON()},
          {"events", events_.ToJSON()},
          {"boundaries", boundaries_.ToJSON()}};
}

base::Error BackendState::Dump(const std::filesystem::path& dir) const {
  std::filesystem::path target = dir / "state.json";
  std::filesystem::path temporary = dir / "state.json.tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    // With the replace handler, invalid UTF-8 in strings is written as replacement characters
    // instead of making dump throw.
    out << ToJSON().dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    if (!out.flush()) return base::Errorf("write %s: failed", temporary.string());
  }
  std::error_code err;
  // Because the complete file is renamed over the target, a reader sees either the old state.json
  // or the whole new one.
  std::filesystem::rename(temporary, target, err);
  if (err) return base::Errorf("rename %s: %s", temporary.string(), err.message());
  return nullptr;
}

}  // namespace fakebackend
