// For the tests of an agent client's bound on how far it reads its agent's output ahead
// of the lines its read loop has taken in: the most it may hold, and the wait for a fake
// agent's notice that a write of its has returned.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

// The most a client that queues `queuedReads` reads of its agent's standard output
// ahead of its read loop holds beyond the lines the loop has taken in, once a write of
// the agent's has returned: what the agent's pipe holds, the queued reads, the read its
// reader holds while it waits for room, the one the loop is taking in, and a line torn
// between two reads. 0 when the agent's pipe cannot be seen.
std::size_t ReadAheadAtMost(int agentPid, std::size_t queuedReads, std::size_t lineBytes);

// What a fake agent's "notify" step wrote to `fifo` (made by the caller), once it closed
// it; nullopt when nothing came within a bound against a hung test.
std::optional<std::string> AwaitNotice(const std::filesystem::path& fifo);

}  // namespace testsupport
