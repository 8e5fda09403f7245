// The real worker executable run against the fake backend on loopback, as the end-to-end
// tests and the interop suite run it: a home folder, the backend, the worker's base
// environment, and the sync points on what the backend received.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/fake_backend/fake_backend_server.h"
#include "support/process_under_test.h"
#include "support/temp_dir.h"

namespace workerrun {

// The account token the backend accepts unless the options name another.
inline constexpr const char* kAccountToken = "tok";

class WorkerHarness {
 public:
  // Starts the fake backend with `options`; a backend that cannot start fails the test
  // (Backend() is then unusable: check HasBackend in SetUp).
  explicit WorkerHarness(std::filesystem::path worker,
                         fakebackend::ServerOptions options = {.AccountToken = kAccountToken});
  WorkerHarness(const WorkerHarness&) = delete;
  WorkerHarness& operator=(const WorkerHarness&) = delete;
  ~WorkerHarness();

  bool HasBackend() const { return backend_ != nullptr; }
  fakebackend::FakeBackendServer& Backend() const { return *backend_; }
  // The worker executable the harness starts.
  const std::filesystem::path& Worker() const { return worker_; }
  // The worker's home, also its TMPDIR; removed with the harness.
  const std::filesystem::path& Home() const { return home_.path(); }

  // HOME, PATH (/usr/bin:/bin), TMPDIR and QUORBEL_API_URL of this backend, then `more`.
  std::vector<std::string> Environment(std::vector<std::string> more = {}) const;

  // The Manager's state folder of a managed worker, inside the home.
  std::filesystem::path StateDir() const { return Home() / "state"; }
  // Makes the home a managed worker's: the state folder (mode 0700) and config.json
  // holding the account token. A step that fails fails the test.
  void PrepareManaged() const;
  // Environment() with the managed worker's variables (QUORBEL_MANAGER_MANAGED=1, its
  // home, StateDir, state key "key-1", `runtimeID`); each of `more` is added or
  // replaces the variable of its name.
  std::vector<std::string> ManagedEnvironment(std::string_view runtimeID,
                                              const std::vector<std::string>& more = {}) const;
  // The worker executable with `arguments` (the subcommand first) and exactly
  // `environment`.
  testsupport::ProcessUnderTest Start(std::vector<std::string> arguments,
                                      std::vector<std::string> environment) const;

  // The folder a "temporary_dir" start of `sessionID` names: inside the sessions
  // folder the worker allows under its TMPDIR.
  std::filesystem::path TemporarySessionFolder(std::string_view sessionID) const;
  // Queues `command` for the worker's next poll (BackendState::OfferCommand).
  void Offer(const nlohmann::json& command) const;

  // Blocks until the backend received `count` requests of `method` to `path`; false
  // after a minute (a bound against a hung test, not a timing assertion).
  bool WaitFor(std::string_view method, std::string_view path, std::size_t count) const;
  // WaitFor the worker's `count`th registration.
  bool Registered(std::size_t count) const { return WaitFor("POST", "/worker/register", count); }
  // Blocks until the backend received the end of command `commandID`'s turn: a
  // terminal commit or a report naming it whose "status" is neither empty nor
  // "running" (a turn's result, or the failure of its start). That request's body,
  // parsed; nullopt after `limit` (a bound against a hung test).
  std::optional<nlohmann::json> WaitForTurnEnd(const std::string& commandID,
                                               std::chrono::seconds limit) const;
  // "METHOD path" of every request received so far, in arrival order, polls left out.
  std::vector<std::string> RequestsBesidePolls() const;

 private:
  std::filesystem::path worker_;
  testsupport::TempDir home_;
  std::unique_ptr<fakebackend::FakeBackendServer> backend_;
};

// The live children of process `pid` (its threads' children), ascending; empty when it
// is gone. The worker's children are its agents (each leading a group of its own) and
// the short commands it runs.
std::vector<pid_t> ChildrenOf(pid_t pid);
// Blocks until process `pid` (not necessarily a child) has ended; false after a minute
// (a bound against a hung test, not a timing assertion). A process already gone has
// ended.
bool WaitForExit(pid_t pid);
// True when no process of the group `groupID` is left, not even one that has ended and
// is not reaped yet.
bool ProcessGroupGone(pid_t groupID);

}  // namespace workerrun
