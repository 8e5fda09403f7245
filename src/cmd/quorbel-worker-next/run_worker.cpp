/*
 * Assembles the worker for the run subcommand. It parses the flags and starts the ownership
 * manifest, then derives state paths from the state key and runtime id. Next it builds the backend
 * client, the agent factory and the runtime, then installs signal handling and serves the Manager
 * control channel on its own thread before blocking in the runtime. Each start-up step registers
 * its undo on one shutdownSteps, whose destructor runs them newest-first on every return path,
 * including an early TRY return.
 */
#include "cmd/quorbel-worker-next/run_worker.h"

#include <unistd.h>

#include <climits>
#include <memory>
#include <thread>
#include <utility>

#include "base/concurrency/clock.h"
#include "base/concurrency/context.h"
#include "base/processes/signals.h"
#include "base/sprintf.h"
#include "base/system/environment.h"
#include "base/system/log.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "cmd/quorbel-worker-next/config/account_config.h"
#include "cmd/quorbel-worker-next/config/codex_command.h"
#include "cmd/quorbel-worker-next/config/environment.h"
#include "cmd/quorbel-worker-next/config/polling_identity_path.h"
#include "cmd/quorbel-worker-next/config/run_flags.h"
#include "cmd/quorbel-worker-next/config/state_paths.h"
#include "cmd/quorbel-worker-next/config/version.h"
#include "cmd/quorbel-worker-next/ownership/native_ownership.h"
#include "cmd/quorbel-worker-next/ownership/ownership_guard.h"
#include "cmd/quorbel-worker-next/registration/advertised_models.h"
#include "cmd/quorbel-worker-next/registration/agent_homes.h"
#include "cmd/quorbel-worker-next/registration/runtime_info.h"
#include "cmd/quorbel-worker-next/shutdown_steps.h"
#include "fw/machineid/machineid.h"
#include "nativeagent/factory.h"
#include "nativeagent/model_probe.h"
#include "nativeagent/profile_probe.h"
#include "nativeagent/profile_report_probe.h"
#include "workerapp/runtime.h"
#include "workercontrol/server.h"
#include "workerhttp/client.h"

namespace cmd {
namespace {

// The running executable's absolute path, which agents are told to start for their
// MCP server.
base::Result<std::string> executablePath() {
  // readlink does not terminate the text, so only the returned count n of bytes is used.
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n < 0) return base::Fail(base::PathError("readlink", "/proc/self/exe", errno));
  // readlink cuts a longer target to the buffer's size without failing, so a result that fills the
  // buffer may be truncated and is refused.
  if (static_cast<std::size_t>(n) == sizeof buffer)
    return base::Fail(base::New("readlink /proc/self/exe: path too long"));
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Maps each agent name to its executable path from the environment; "cursor" and "cursor-agent"
// read the same variable.
std::map<std::string, std::string> agentExecutables() {
  std::string cursor = exactEnv("QUORBEL_CURSOR_EXECUTABLE");
  return {
      {"claude", exactEnv("QUORBEL_CLAUDE_EXECUTABLE")},
      {"cursor", cursor},
      {"cursor-agent", cursor},
      {"opencode", exactEnv("QUORBEL_OPENCODE_EXECUTABLE")},
      {"copilot", exactEnv("QUORBEL_COPILOT_EXECUTABLE")},
      {"devin", exactEnv("QUORBEL_DEVIN_EXECUTABLE")},
      {"grok", exactEnv("QUORBEL_GROK_EXECUTABLE")},
  };
}

nativeagent::Config agentConfig(const std::string& executable, const std::string& backendURL) {
  // Agents get this process's whole environment plus the backend URL from the flags.
  std::vector<std::string> environment = base::ProcessEnvironment();
  environment.push_back("QUORBEL_API_URL=" + backendURL);
  return {.CodexCommand = codexCommand(),
          .MCPCommand = {executable, "mcp-serve"},
          .Environment = std::move(environment),
          .Executables = agentExecutables()};
}

// Serves the Manager until the signal context ends. A channel that fails while the
// worker still runs stops the worker as a signal would.
void serveControl(workercontrol::Server& server, const base::Context& ctx,
                  const base::CancelFunc& stopWorker) {
  base::Error err = server.Serve(ctx);
  // No error, an already ended signal context, or the Close done by shutdown all return quietly.
  // Only a failure while the worker still runs is logged and stops it.
  if (!err || ctx.Err() || base::Is(err, workercontrol::ErrServerClosed)) return;
  base::LogPlain("quorbel-worker: Manager control channel: %s", err.message());
  stopWorker();
}

// The models and catalogues to advertise: the environment's, replaced by what a live
// probe of Codex and of `claude` answers "ok" with. Each probe bounds its own run.
std::pair<ModelLists, ModelCatalogs> describeModels() {
  ModelLists models = advertisedModels();
  // The catalogues start from the environment's model lists, stamped with the current time.
  ModelCatalogs catalogs = advertisedModelCatalogs(models, base::RealClock().Now());
  // Both probes use the background context, so neither a signal nor stopWorker cuts them short.
  adoptLiveCatalog("codex",
                   nativeagent::ProbeCodexModelCatalog(base::Context::Background(), codexCommand()),
                   models, catalogs);
  adoptLiveCatalog("claude",
                   nativeagent::ProbeWorkerModelCatalog(base::Context::Background(), "claude"),
                   models, catalogs);
  return {std::move(models), std::move(catalogs)};
}

workerapp::Config runtimeConfig(const runFlags& flags, RuntimeInfo info, ModelLists models,
                                ModelCatalogs catalogs, const std::string& handoffID,
                                const std::string& journalPath) {
  // Supplies the machine id and the boot id digest for registration.
  machineid::Resolved machine = machineid::Resolve();
  // The worker's root is also its only served directory, and update receipts go in the journal's
  // folder.
  return {.Name = flags.Name,
          .Root = flags.Root,
          .Directories = {flags.Root},
          .Models = std::move(models),
          .AgentHomes = activeAgentHomes(),
          .ModelCatalogs = std::move(catalogs),
          .RuntimeInfo = std::move(info),
          .CLIVersion = kVersion,
          .RuntimeHandoffID = handoffID,
          .WorkerID = exactEnv("QUORBEL_REGISTERED_WORKER_ID"),
          .MachineID = machine.MachineID,
          .KernelBootID = machine.BootIDDigest,
          .PollInterval = flags.PollInterval,
          .UpdateReceiptDir = base::DirPath(journalPath),
          .UpdateJournalPath = journalPath};
}

}  // namespace

base::Error runWorker(const std::vector<std::string>& flagArguments) {
  // A flag error returns before any step is registered, so nothing needs undoing.
  runFlags flags = TRY(parseRunFlags(flagArguments));
  // A Manager-managed worker replaces the flag's token with the managed account's.
  if (exactEnv("QUORBEL_MANAGER_MANAGED") == "1") flags.Token = TRY(managedAccountToken());

  // What the shutdown steps undo lives longer than the steps, so every step can run
  // whichever start-up step returned.
  std::unique_ptr<workerhttp::Client> backend;
  std::unique_ptr<workerapp::Runtime> runtime;
  std::unique_ptr<base::NotifyContext> signals;
  std::unique_ptr<workercontrol::Server> control;
  std::thread controlThread;
  shutdownSteps shutdown;

  // The manifest may be null; both its undo step and the agent wrapping check for that.
  std::shared_ptr<nativeOwnership> ownership =
      TRY(startNativeOwnership(exactEnv("QUORBEL_MANAGER_STATE_DIR")));
  // Registered first, so it runs last, after the runtime and its session loops are gone.
  shutdown.Add([ownership] {
    if (ownership) ownership->finish();
  });

  RuntimeInfo info = runtimeInfo();
  // Read before info is moved into the runtime config.
  const std::string runtimeID = info["runtime_id"];
  // Without the variable, state files are keyed by the worker's name.
  const std::string stateKey = env("QUORBEL_WORKER_STATE_KEY", flags.Name);
  std::string identityPath = TRY(pollingIdentityPath(stateKey, runtimeID));
  std::string journalPath = workerStatePath(stateKey, runtimeID, "journal");
  const std::string handoffID = exactEnv("QUORBEL_RUNTIME_HANDOFF_ID");

  // Built before the runtime, which is given *backend and keeps using it until the runtime is
  // reset.
  backend = TRY(workerhttp::Client::New({
      .BaseURL = flags.BackendURL,
      .Token = flags.Token,
      .WriteToken = persistRuntimeToken,
      .RuntimeCapability = exactEnv("QUORBEL_RUNTIME_MANAGER_CAPABILITY"),
      .IdentityPath = identityPath,
      .CredentialPath = pollingCredentialPath(stateKey, runtimeID, handoffID),
      .JournalPath = journalPath,
      .LoginProbe = nativeagent::ProbeProfileAuth,
      .ReportsProbe = nativeagent::ProbeAgentProfileReports,
  }));
  shutdown.Add([&backend] {
    if (base::Error err = backend->Close())
      base::Logf("quorbel-worker: close backend client: %v", err);
  });

  // The probes run before signal handling exists, so a signal here still takes its default action.
  auto [models, catalogs] = describeModels();
  auto executable = executablePath();
  // Returning here runs only the backend close and the ownership finish.
  if (!executable) return base::Errorf("resolve MCP executable: %w", executable.error());
  std::shared_ptr<workercore::AgentFactory> agents = std::make_shared<nativeagent::Factory>(
      nativeagent::New(agentConfig(*executable, flags.BackendURL)));
  workerapp::Config config = runtimeConfig(flags, std::move(info), std::move(models),
                                           std::move(catalogs), handoffID, journalPath);
  // The guard wraps the finished factory, so every agent the runtime creates goes through the
  // ownership manifest.
  if (ownership) agents = std::make_shared<ownershipGuardedAgents>(agents, ownership);
  // The undo step holds agents by value, so the factory handed in as *agents outlives the
  // runtime's destruction.
  runtime = workerapp::New(std::move(config), *backend, *agents);
  // Its destruction joins the session loops, which use the backend client and agents.
  shutdown.Add([&runtime, agents] { runtime.reset(); });

  // stopWorker cancels workerCtx, from which the signal context is derived. A signal and a
  // control-channel failure therefore both end runtime->Run.
  auto [workerCtx, stopWorker] = base::WithCancel(base::Context::Background());
  signals = TRY(base::NotifyContext::Install(workerCtx));
  // Runs after the control channel has closed and joined, and before the runtime is reset.
  shutdown.Add([&signals, stopWorker = stopWorker] {
    signals->Release();
    stopWorker();
  });

  // The raw runtime pointer stays valid for every control call, because the control step is
  // registered later. It therefore closes the server and joins its thread before the runtime is
  // reset.
  control = std::make_unique<workercontrol::Server>(
      exactEnv("QUORBEL_MANAGER_CONTROL_SOCKET"), exactEnv("QUORBEL_MANAGER_CONTROL_NONCE"),
      [raw = runtime.get()](const base::Context& ctx, std::string_view operation,
                            std::string_view transitionID, std::string_view expectedRuntimeID) {
        return raw->ControlContext(ctx, operation, transitionID, expectedRuntimeID);
      });
  // This return happens before the thread starts, so there is nothing to join.
  if (base::Error err = control->Start())
    return base::Errorf("start Manager control channel: %w", err);
  // The thread gets its own copies of the signal context and the cancel function.
  controlThread = std::thread(
      [&control, ctx = signals->Ctx(), stop = stopWorker] { serveControl(*control, ctx, stop); });
  shutdown.Add([&control, &controlThread] {
    control->Close();
    controlThread.join();
  });

  base::Error result = runtime->Run(signals->Ctx());
  // A stop by signal reads as the cancellation it is, not as the signal's name.
  if (signals->Received() != 0 && base::Is(result, signals->Ctx().Cause()))
    return base::ErrCanceled;
  // A stop requested by a failing control channel leaves Received() at zero, so the runtime's
  // result is returned as it came.
  return result;
}

}  // namespace cmd
