// How polled commands are grouped for claiming and dispatch.
#pragma once

#include <vector>

#include "workercore/command.h"

namespace workerapp {

// Groups in the order they were opened: a command without a boundary id alone, the
// commands of one boundary id together (the group placed where the id first
// appeared). Each group is then ordered by InputSeq, keeping arrival order for ties.
std::vector<std::vector<workercore::Command>> commandGroups(
    const std::vector<workercore::Command>& commands);

}  // namespace workerapp
