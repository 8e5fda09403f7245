// The runtime's configuration, filled by the entry point, and the knobs tests shorten.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "workercore/agent_home.h"
#include "workercore/model_catalog.h"

namespace base {
class Clock;
}

namespace workerapp {

// New applies the defaults noted on each member.
struct Config {
  std::string Name{};  // "worker" when empty.
  // The worker's root folder; the current working folder when empty (left empty when
  // that cannot be read).
  std::string Root{};
  // The folders inside which working folders may lie; [Root] when empty and Root is not.
  std::vector<std::string> Directories{};
  std::optional<std::map<std::string, std::vector<std::string>>> Models{};
  std::optional<std::map<std::string, std::vector<workercore::AgentHome>>> AgentHomes{};
  std::optional<std::map<std::string, workercore::ModelCatalog>> ModelCatalogs{};
  // Runtime facts; "worker_mode" gives the runtime's starting mode.
  std::optional<std::map<std::string, std::string>> RuntimeInfo{};
  std::string CLIVersion{};
  std::string RuntimeHandoffID{};
  std::string WorkerID{};  // A worker id registered before, if any.
  std::string MachineID{};
  std::string KernelBootID{};
  std::chrono::nanoseconds PollInterval{0};  // 5 s when zero or negative.
  std::string UpdateReceiptDir{};
  std::string UpdateJournalPath{};
  // Where attachments are downloaded; empty = "quorbel/attachments" under the
  // temporary directory.
  std::string AttachmentRoot{};
};

// What the process supplies besides the configuration; tests replace them.
struct RuntimeOptions {
  // Drives the poll cadence and event times; null = the real clock.
  base::Clock* Clock = nullptr;
  // The temporary directory; empty = $TMPDIR, "/tmp" when that is empty.
  std::string TemporaryDirectory{};
  // How long a session opened after the update gate closed may take to stop.
  std::chrono::nanoseconds UpdateDiscardStopTimeout = std::chrono::seconds(5);
  // How long a stop command waits for the agent to take it (an interrupt it confirms;
  // the drivers give their agents 1 to 2 s per signal): an agent that has not by then
  // is closed, which ends its process group, and the stop is answered all the same.
  std::chrono::nanoseconds SessionStopGrace = std::chrono::seconds(5);
  // How long the polling thread waits for room in a session's full control queue: an
  // input still not queued by then is answered as not delivered (nothing of it reached
  // the agent), so that one session whose agent takes no input cannot hold the poll and
  // every other session with it.
  std::chrono::nanoseconds ControlRoomWait = std::chrono::seconds(5);
  // How long opening an agent may take (its start, handshake and first prompt). The
  // open runs on the polling thread, so this bounds how long one silent agent can keep
  // the worker from polling and from starting other sessions.
  std::chrono::nanoseconds AgentOpenTimeout = std::chrono::seconds(30);
  // The shutdown's grace, counted from the moment Run's context ends (or Run returns):
  // how long the agents' stops may take when the runtime lets its sessions go (each
  // session is closed after it, which stops its process group), and how long the work
  // done on the runtime's behalf (reports, the session loops' backend calls) may go on
  // before it is abandoned to the journal's replay, whatever a backend or an agent still
  // holds. With the closing that follows, a stopped worker ends within about 10 s.
  std::chrono::nanoseconds LoopShutdownGrace = std::chrono::seconds(8);
};

constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::seconds(5);

// The configuration with New's defaults applied.
Config WithDefaults(Config config);

}  // namespace workerapp
