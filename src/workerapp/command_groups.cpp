/*
 * Splits polled commands into dispatch groups by boundary id, keeping the position where each
 * group first appeared.
 */
#include "workerapp/command_groups.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string>

namespace workerapp {

std::vector<std::vector<workercore::Command>> commandGroups(
    const std::vector<workercore::Command>& commands) {
  std::vector<std::vector<workercore::Command>> groups;
  std::map<std::string, std::size_t> boundaryGroup;  // Boundary id -> index in groups.
  for (const workercore::Command& command : commands) {
    if (command.BoundaryID.empty()) {
      groups.push_back({command});
      continue;
    }
    // The index of the group about to be appended is recorded only on an id's first sighting. For
    // ids [A, none, A], the groups are [[A1, A3], [none]].
    auto [found, added] = boundaryGroup.try_emplace(command.BoundaryID, groups.size());
    if (added) groups.emplace_back();
    groups[found->second].push_back(command);
  }
  for (auto& group : groups) {
    // The stable sort keeps arrival order for equal InputSeq; single-command groups are unchanged.
    std::stable_sort(group.begin(), group.end(),
                     [](const workercore::Command& a, const workercore::Command& b) {
                       return a.InputSeq < b.InputSeq;
                     });
  }
  return groups;
}

}  // namespace workerapp
