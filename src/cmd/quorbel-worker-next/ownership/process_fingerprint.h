// A cheap look, through /proc, at everything a process-table read could change in the
// owned groups: while it stays the same, the groups worked out from the last table
// still hold, and the once-a-second check need not start ps.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cmd/quorbel-worker-next/ownership/owned_groups.h"

namespace cmd {

// One text naming, by pid, group, start (in clock ticks since boot) and whether it
// is dead or a zombie: every child of workerPID (any of its threads) except those in
// shortCommands, every recorded member of groups, and every child of those members.
// Any member that appears (it is born the child of a member, or a new child of the
// worker) or leaves (it exits, becomes a zombie, changes group, or its pid is reused)
// changes the text. nullopt when /proc cannot be listed: then only a table read can
// tell. Reads a few small files per process looked at; safe from any thread.
std::optional<std::string> ownedProcessFingerprint(int workerPID,
                                                   const std::vector<ownedGroup>& groups,
                                                   const std::set<int>& shortCommands);

// ownedProcessFingerprint, except that the worker's own children are listed again only
// after a child start was announced (base::AnnounceChildStart) since the last listing:
// the worker's threads are most of the files a look reads. A child that leaves still
// changes the text, through its own identity; one that comes was announced first. The
// function keeps that listing, so it is called from one thread at a time.
std::function<std::optional<std::string>(int, const std::vector<ownedGroup>&, const std::set<int>&)>
AnnouncedChildrenFingerprint();

}  // namespace cmd
