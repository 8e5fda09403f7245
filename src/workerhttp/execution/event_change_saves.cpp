#include "workerhttp/execution/event_change_saves.h"

#include <algorithm>

namespace workerhttp {

void eventChangeSaves::Changed(const std::string& sessionID, std::uint64_t from, std::uint64_t save,
                               std::uint64_t savedThrough) {
  std::vector<change>& changes = changes_[sessionID];
  // A change that begins at or after this one's is covered by it, and by a later save.
  std::erase_if(changes,
                [&](const change& told) { return told.save <= savedThrough || told.from >= from; });
  if (save > savedThrough) changes.push_back({from, save});
  if (changes.empty()) changes_.erase(sessionID);
}

std::uint64_t eventChangeSaves::SaveFor(const std::string& sessionID, std::uint64_t through) const {
  auto found = changes_.find(sessionID);
  if (found == changes_.end()) return 0;
  std::uint64_t save = 0;
  for (const change& told : found->second)
    if (told.from <= through) save = std::max(save, told.save);
  return save;
}

void eventChangeSaves::Forget(const std::string& sessionID) { changes_.erase(sessionID); }

}  // namespace workerhttp
