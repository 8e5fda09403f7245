// The soak test: the real worker executable, managed, against the fake backend and the
// fake agents behaving badly on purpose, in seeded randomised runs. Each run draws its
// plan from its seed (soak_plan.h): sessions of claude, codex, ACP and Cursor fakes
// that are busy, silent, slow to shake hands, deaf to their input, deaf to stops,
// flooding or dying; starts, inputs and stops at moments counted in the worker's own
// polls; a kill -9 or a SIGTERM of the worker with a restart, at a poll or at a step of
// its traffic where data is at risk (soak::ProtocolEnd); backend routes delayed,
// held, failed or cut, each armed at a moment of the run; and the hostile cases that
// need their own inputs and faults (a queue filled behind a deaf agent, a stream into a
// slow events route, an input typed into a running turn). The backend resolves each
// execution the worker declared unknown once the worker looks at it, as a real one
// settles what a worker could not account for. During and after the run the
// invariants of soak_checker.h are checked, those of reconciliation_check.h, and those
// of agent_record_checks.h against what the fake agents logged they read and emitted;
// the driver itself checks what only it can see: a terminated worker's exit and its
// agents, stopped sessions' agents, and the worker's memory. Each run prints which
// sessions' agents started (so reached their hostile behaviour) and how often the
// backend's faults struck.
//
// Once a bound is broken (a stop unanswered past its bound, no poll for longer than
// the poll may be held) the run stops waiting, checks and reports at once: waiting
// longer would only say how late the answer comes.
//
// A replay with the same seed runs the same plan; real time still decides how the
// worker's threads, the agents and the backend interleave within it, so a replay
// reproduces the scenario, not necessarily the interleaving.
//
// Settings, from the environment:
//   QUORBEL_SOAK_SEED     the first run's seed (default 1); later runs take the next ones
//   QUORBEL_SOAK_RUNS     how many runs (default 1, the short run of the test suite)
//   QUORBEL_SOAK_SECONDS  instead: runs until this many seconds have passed (long mode,
//                         which also holds requests past the worker's request limit)
//   QUORBEL_SOAK_WORKER   the worker executable (default: this build's)
//   QUORBEL_SOAK_LOGS     a folder to keep each worker's standard error in, and for a
//                         run that fails, what the backend received and the fakes logged
//   QUORBEL_SOAK_PLANS    "short" or "long": prints the plans of that mode for
//                         QUORBEL_SOAK_RUNS seeds and runs none (to find the seeds whose
//                         plans take a path)
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "soak/agent_processes.h"
#include "soak/agent_record.h"
#include "soak/agent_record_checks.h"
#include "soak/journal_marks.h"
#include "soak/reconciliation_check.h"
#include "soak/soak_checker.h"
#include "soak/soak_plan.h"
#include "soak/stop_checks.h"
#include "soak/turn_answers_check.h"
#include "support/fake_agent_programs.h"
#include "support/fake_backend/backend_state.h"
#include "support/files.h"
#include "support/kill_support.h"
#include "support/worker_run/session_commands.h"
#include "support/worker_run/worker_harness.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using soak::StepKind;

// The test's own way out of a wait on the worker: far past every bound it checks.
constexpr auto kWayOut = std::chrono::minutes(2);
// How long past a broken bound the test still waits before it gives up on the run.
constexpr auto kPatience = std::chrono::seconds(10);

std::string setting(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value && *value ? value : otherwise;
}

class SoakRun {
  using Offer = soak::Offer;

 public:
  SoakRun(const soak::Plan& plan, fs::path worker, soak::Bounds bounds)
      : plan_(plan), bounds_(bounds), harness_(std::move(worker)) {
    for (const soak::SessionPlan& session : plan_.Sessions)
      commands_.emplace_back(session.ID, session.Agent.Tool.Tool);
  }

  // Runs the plan and checks it; the anomalies found, each a line.
  std::vector<std::string> Execute() {
    if (!harness_.HasBackend()) return {"the fake backend did not start"};
    checker_.emplace(plan_, bounds_, harness_.Backend(),
                     [this](const std::string& what) { anomaly(what); });
    harness_.PrepareManaged();
    fs::create_directories(cursorTranscripts());
    writeScenarios();
    for (const soak::FaultPlan& fault : plan_.Faults)
      if (fault.AtPoll == 0) harness_.Backend().AddFault(fault.Route, fault.Fault);
    // An outcome the worker could not tell is the backend's to settle, as it would.
    harness_.Backend().State().Executions().ResolveObservedRecoveries("failed");
    offerUnclaimedAgain();
    startWorker();
    bool polling = true;
    for (const soak::Step& step : plan_.Steps) {
      if (!waitForPoll(static_cast<std::size_t>(step.AtPoll))) {
        polling = false;
        break;
      }
      perform(step);
    }
    if (polling) settle();
    if (polling) awaitReconciliations();
    watchStoppedAgents(/*toTheEnd=*/true);
    endWorker(SIGTERM, /*restart=*/false);
    checker_->StopsAnswered(offers_, lives_);
    checker_->CommandsAnswered(offers_, lives_);
    checker_->EventsContiguous();
    checker_->UntouchedTurnsSucceeded(offers_, lives_);
    const std::vector<soak::AgentRecord> agents = agentRecords();
    checker_->KnowAgents(agents);
    checker_->StreamsDelivered(agents, lives_);
    checker_->HeldCommitsSentAgain(lives_);
    checker_->PollNeverHeld(offers_, lives_);
    checkTurnAnswers();
    checker_->PollKeepsRhythm(offers_, lives_, witness_);
    soak::ReconciliationCheck(harness_.Backend()).Check(lives_, [this](const std::string& what) {
      anomaly(what);
    });
    soak::AgentRecordChecks agentChecks(plan_, harness_.Backend(), agents,
                                        [this](const std::string& what) { anomaly(what); });
    agentChecks.EventsAsEmitted(offers_, lives_);
    agentChecks.PromptsKeepTheirCommands(offers_);
    agentChecks.CommandsEndAsTheAgentsDid(offers_, lives_);
    soak::StopChecks stopChecks(plan_, harness_.Backend(), agents,
                                [this](const std::string& what) { anomaly(what); });
    stopChecks.StopsReachTheirAgents(offers_, lives_);
    stopChecks.InterruptedTurnsCancelled(offers_, lives_);
    stopChecks.NothingRunsAfterTheStop(offers_);
    stopsWent_ = stopChecks.HowStopsWent(offers_, lives_);
    keepRunLogs();
    cleanUp();
    std::printf("soak outcome:%s\n", outcome().c_str());
    std::printf("soak reached:%s\n", reached().c_str());
    return anomalies_;
  }

 private:
  void anomaly(const std::string& what) { anomalies_.push_back(what); }

  // Waits until the backend has seen `count` polls in the run. A worker that goes
  // without polling for longer than its bound (which grows with each delay the backend
  // injects meanwhile) has broken an invariant (the checks say so at the end), so the
  // wait gives up a little after that bound rather than at the way-out.
  bool waitForPoll(std::size_t count) {
    constexpr auto kLookAgain = std::chrono::seconds(1);
    for (std::size_t seen = polls(); seen < count;) {
      endAtProtocolStep();
      watchStoppedAgents(/*toTheEnd=*/false);
      if (harness_.Backend().Log().WaitForMatching("GET", "/worker/poll", seen + 1, kLookAgain)) {
        ++seen;
        continue;
      }
      const std::vector<fakebackend::RecordedRequest> all =
          harness_.Backend().Log().Matching("GET", "/worker/poll");
      base::Time since = lives_.back().Started;
      if (!all.empty()) since = std::max(since, all.back().ReceivedAt);
      const base::Time now = std::chrono::system_clock::now();
      if (now - since > checker_->PollBound(since, now, offers_) + kPatience) {
        anomaly("the worker stopped polling before poll " + std::to_string(count));
        return false;
      }
    }
    return true;
  }

  // Ends the worker at the plan's protocol step (soak::ProtocolEnd) once its fault,
  // armed, has struck.
  void endAtProtocolStep() {
    if (!plan_.End || protocolEnded_ || !protocolArmedAt_) return;
    const soak::FaultPlan& fault = plan_.Faults[plan_.End->Fault];
    for (const fakebackend::FaultHit& hit : harness_.Backend().Faults().Hits()) {
      if (hit.At < *protocolArmedAt_ || !fault.Route.Matches(hit.Method, hit.Path)) continue;
      if (std::chrono::system_clock::now() < hit.At + plan_.End->After) return;
      protocolEnded_ = true;
      std::printf("soak end: %s\n", fault.Description.c_str());
      endWorker(plan_.End->Signal, /*restart=*/true);
      return;
    }
  }

  std::size_t polls() const {
    return harness_.Backend().Log().Matching("GET", "/worker/poll").size();
  }

  // One scenario file per fake program, each session's agent scripted apart.
  void writeScenarios() {
    std::map<std::string, json> byProgram;
    for (const soak::SessionPlan& session : plan_.Sessions)
      byProgram[session.Agent.Tool.Prefix]["by_folder"][session.ID] =
          soak::AgentScenario(session.Agent, session.ID, session.Inputs + 1);
    for (auto& [prefix, scenario] : byProgram)
      fakes_.emplace(prefix, std::make_unique<testsupport::FakeAgentRun>(prefix, scenario));
  }

  // Where fake-cursor writes its transcripts: inside the agent's projects folder in the
  // worker's home, the only place the worker reads a transcript from.
  fs::path cursorTranscripts() const { return harness_.Home() / ".cursor" / "projects" / "soak"; }

  std::vector<std::string> environment() const {
    // Without the allocator's quarantine of freed memory, which would hide what the
    // worker itself keeps (only sanitizer builds have one).
    std::vector<std::string> more = {"ASAN_OPTIONS=quarantine_size_mb=0",
                                     "FAKE_CURSOR_TRANSCRIPTS=" + cursorTranscripts().string()};
    for (const soak::AgentTool& tool : soak::kAgentTools)
      more.push_back(std::string(tool.ExecutableVariable) + "=" +
                     testsupport::FakeAgentProgram(tool.Program).string());
    for (const auto& [prefix, fake] : fakes_)
      for (const std::string& variable : fake->Variables()) more.push_back(variable);
    return harness_.ManagedEnvironment(workerrun::kCommandsRuntimeID, more);
  }

  void startWorker() {
    worker_ = std::make_unique<testsupport::ProcessUnderTest>(
        std::vector<std::string>{harness_.Worker().string(), "run", "-poll-interval", "100ms"},
        environment());
    witness_.Follow(worker_->pid());
    lives_.push_back({.PID = worker_->pid(),
                      .Started = std::chrono::system_clock::now(),
                      .Ended = std::nullopt,
                      .Signalled = std::nullopt,
                      .EndedByPlan = false,
                      .Signal = 0,
                      .Journalled = {}});
    if (!harness_.Backend().Log().WaitForMatching("GET", "/worker/poll", polls() + 1, kWayOut))
      anomaly("the worker " + std::to_string(worker_->pid()) + " never polled");
    memoryBaseline_ = soak::MemoryOf(worker_->pid(), "VmRSS");
  }

  // Ends the worker with `signal`; a SIGTERM must end it, and every agent, within its
  // bound. After a SIGKILL this test plays the Manager and ends the dead worker's groups.
  void endWorker(int signal, bool restart) {
    const pid_t pid = worker_->pid();
    checkMemory(pid);
    lives_.back().Signalled = std::chrono::system_clock::now();
    worker_->Signal(signal);
    const auto terminateBound = bounds_.Terminate + bounds_.Slack;
    if (signal == SIGTERM && !worker_->WaitFor(terminateBound)) {
      anomaly("the worker did not exit within " + std::to_string(terminateBound.count()) +
              " ms of SIGTERM");
      worker_->Signal(SIGKILL);
    }
    (void)worker_->Wait();
    if (signal == SIGTERM)
      std::printf(
          "soak end: worker %d exited %lld ms after SIGTERM\n", pid,
          static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now() - *lives_.back().Signalled)
                                     .count()));
    keepWorkerLog(pid);
    lives_.back().Ended = std::chrono::system_clock::now();
    lives_.back().EndedByPlan = restart;
    lives_.back().Signal = signal;
    // What the next life must send of what the killed one had taken from its agents.
    if (signal == SIGKILL) lives_.back().Journalled = soak::JournalledMarks(harness_.StateDir());
    if (signal == SIGKILL) endDeadWorkersGroups(pid);
    for (const auto& [agent, sessionID] : agents())
      if (soak::AgentRuns(agent))
        anomaly("agent " + std::to_string(agent) + " of " + sessionID + " outlived its worker");
    killLeftAgents();
    if (restart) startWorker();
  }

  // The worker's peak memory over its life may grow by a fixed amount, and by a little
  // more for each event it sent meanwhile (what it keeps of an event is in flight only),
  // whatever its agents send.
  void checkMemory(pid_t pid) {
    const std::size_t peak = soak::MemoryOf(pid, "VmHWM");
    const std::size_t grown = peak > memoryBaseline_ ? peak - memoryBaseline_ : 0;
    const std::size_t events = eventsSentSince(lives_.back().Started);
    std::printf("soak memory: worker %d grew %zu MiB over %zu events\n", pid, grown >> 20, events);
    if (grown > bounds_.MemoryGrowth + events * bounds_.MemoryPerEvent)
      anomaly("the worker's peak memory grew by " + std::to_string(grown >> 20) + " MiB over " +
              std::to_string(events) + " events");
  }

  // The events in the batches the backend received since `since`, each batch once.
  std::size_t eventsSentSince(base::Time since) const {
    std::set<std::string> batches;
    std::size_t events = 0;
    for (const auto& request : harness_.Backend().Log().All()) {
      if (request.ReceivedAt < since || !request.Path.ends_with("/events")) continue;
      const json body = json::parse(request.Body, nullptr, false);
      if (!body.is_object() || !body.contains("events") || !body["events"].is_array() ||
          !batches.insert(body.value("batch_id", "")).second)
        continue;
      events += body["events"].size();
    }
    return events;
  }

  // The worker's standard error, kept in QUORBEL_SOAK_LOGS when that names a folder.
  void keepWorkerLog(pid_t pid) const {
    const std::string folder = setting("QUORBEL_SOAK_LOGS", "");
    if (folder.empty()) return;
    std::ofstream(fs::path(folder) / ("seed-" + std::to_string(plan_.Seed) + "-worker-" +
                                      std::to_string(pid) + ".log"))
        << worker_->Errors();
  }

  // What the backend received and the fake agents logged, kept in QUORBEL_SOAK_LOGS for a
  // run that broke an invariant: a line a request (its body cut short) and the fakes' logs.
  void keepRunLogs() const {
    const std::string folder = setting("QUORBEL_SOAK_LOGS", "");
    if (folder.empty() || anomalies_.empty()) return;
    constexpr std::size_t kBodyShown = 2048;
    const std::string seed = "seed-" + std::to_string(plan_.Seed);
    std::ofstream requests(fs::path(folder) / (seed + "-backend.jsonl"));
    for (const fakebackend::RecordedRequest& request : harness_.Backend().Log().All()) {
      json line = request.ToJSON();
      line["body"] = request.Body.substr(0, kBodyShown);
      requests << line.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }
    for (const auto& [prefix, fake] : fakes_) {
      std::ofstream agents(fs::path(folder) / (seed + "-" + prefix + ".jsonl"));
      for (const json& record : fake->Log())
        agents << record.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
    }
  }

  void endDeadWorkersGroups(pid_t dead) {
    const fs::path manifest =
        harness_.StateDir() / ("native-ownership-" + std::to_string(dead) + ".json");
    auto text = testsupport::ReadFileText(manifest);
    if (!text) return;  // It died before any agent started.
    const json last = json::parse(*text, nullptr, false);
    if (!last.contains("groups")) return;
    for (const json& group : last["groups"]) {
      crashtest::KillGroupOfThisTest(group.value("group_id", pid_t{0}));
    }
    for (const auto& [agent, sessionID] : agents()) (void)crashtest::ReapWithin(agent, kWayOut);
  }

  // Ends what the checks found left, so that the next run starts clean.
  void killLeftAgents() {
    for (const auto& [agent, sessionID] : agents())
      if (soak::AgentRuns(agent) && crashtest::DescendsFromThisTest(agent)) {
        crashtest::KillGroupOfThisTest(agent);
        (void)::kill(agent, SIGKILL);
        (void)crashtest::ReapWithin(agent, kWayOut);
      }
  }

  // How each command offered ended, and the reports of each session, to tell what
  // went wrong: " s1 start running; s1 input failed; s1 stop: running stopped;".
  std::string outcome() const {
    std::string text;
    for (const Offer& offer : offers_) {
      if (offer.Superseded) continue;
      const std::string& sessionID = plan_.Sessions[offer.Session].ID;
      if (offer.ExecutionID.empty()) {
        text += " " + sessionID + " stop:";
        for (const auto& request : harness_.Backend().Log().All()) {
          if (request.Path != "/worker/sessions/" + sessionID + "/output") continue;
          const json body = json::parse(request.Body, nullptr, false);
          if (!body.is_object()) continue;
          text += " " + body.value("status", "?");
          // What went wrong, shortened.
          if (body.value("status", "") == "error")
            text += "(" + body.value("error_message", "").substr(0, 160) + ")";
        }
        text += ";";
        continue;
      }
      auto execution = harness_.Backend().State().Executions().Get(offer.ExecutionID);
      text += " " + sessionID + (offer.Kind == StepKind::Start ? " start " : " input ") +
              (execution ? execution->Phase : "unknown") +
              (execution && soak::LeftToReconciliation(*execution) ? " by reconciliation" : "") +
              ";";
    }
    return text;
  }

  // Which sessions' agents started, so ran into their hostile behaviour, and which
  // faults the backend applied: "s1 codex busy; not s2 cursor silent; faults hit 3 of 4".
  std::string reached() const {
    std::set<std::string> started;
    for (const auto& [agent, sessionID] : agents()) started.insert(sessionID);
    std::string text;
    for (const soak::SessionPlan& session : plan_.Sessions)
      text += std::string(started.contains(session.ID) ? " " : " not ") + session.ID + " " +
              session.Agent.Tool.Tool + " " + std::string(soak::ModeName(session.Agent.Mode)) + ";";
    std::set<std::string> hit;
    for (const fakebackend::FaultHit& fault : harness_.Backend().Faults().Hits())
      hit.insert(fault.Method + " " + fault.Path);
    const auto boundaries =
        std::ranges::count_if(offers_, [](const Offer& o) { return o.Boundary; });
    const auto boundaryClaims = std::ranges::count_if(
        harness_.Backend().Log().All(), [](const fakebackend::RecordedRequest& request) {
          return request.Path.find("/turn-boundaries/") != std::string::npos &&
                 request.Path.ends_with("/claim");
        });
    return text + " faults hit " + std::to_string(harness_.Backend().Faults().Hits().size()) +
           " times on " + std::to_string(hit.size()) + " routes; " + std::to_string(boundaries) +
           " inputs offered as turn boundaries, " + std::to_string(boundaryClaims) +
           " boundary claims; stops:" + stopsWent_;
  }

  // What each agent of the plan's sessions read and emitted, from the fakes' logs.
  std::vector<soak::AgentRecord> agentRecords() const {
    std::set<std::string> sessions;
    for (const soak::SessionPlan& session : plan_.Sessions) sessions.insert(session.ID);
    std::vector<soak::AgentRecord> records;
    for (const auto& [prefix, fake] : fakes_)
      for (soak::AgentRecord& record : soak::ReadAgentRecords(prefix, fake->Log(), sessions))
        records.push_back(std::move(record));
    return records;
  }

  // Every agent the fakes logged a start of, with its session.
  std::map<pid_t, std::string> agents() const {
    std::set<std::string> sessions;
    for (const soak::SessionPlan& session : plan_.Sessions) sessions.insert(session.ID);
    std::map<pid_t, std::string> found;
    for (const auto& [prefix, fake] : fakes_)
      for (const json& record : fake->Log()) {
        if (!record.contains("pid") || !record.contains("cwd")) continue;
        const std::string folder = fs::path(record.value("cwd", "")).filename();
        if (sessions.contains(folder)) found[record["pid"].get<pid_t>()] = folder;
      }
    return found;
  }

  void perform(const soak::Step& step) {
    switch (step.Kind) {
      case StepKind::Kill:
        return endWorker(SIGKILL, /*restart=*/true);
      case StepKind::Terminate:
        return endWorker(SIGTERM, /*restart=*/true);
      case StepKind::Fault: {
        const soak::FaultPlan& fault = plan_.Faults[step.Session];
        if (plan_.End && plan_.End->Fault == step.Session)
          protocolArmedAt_ = std::chrono::system_clock::now();
        return harness_.Backend().AddFault(fault.Route, fault.Fault);
      }
      case StepKind::BackendEvent: {
        const std::string& sessionID = plan_.Sessions[step.Session].ID;
        harness_.Backend().State().Events().AppendOwn(
            sessionID, {{"actor", "system"},
                        {"event_type", "system_note"},
                        {"text", "a note the backend wrote in " + sessionID + "'s log"},
                        {"schema_version", 1}});
        return;
      }
      case StepKind::Start:
      case StepKind::Input:
      case StepKind::Stop:
        break;
    }
    const soak::SessionPlan& session = plan_.Sessions[step.Session];
    workerrun::SessionCommands& commands = commands_[step.Session];
    json command;
    if (step.Kind == StepKind::Start) {
      command =
          commands.Start(soak::PromptText(session, 0), harness_.TemporarySessionFolder(session.ID),
                         /*temporary=*/true, session.Agent.Tool.Model);
    } else if (step.Kind == StepKind::Input) {
      command = commands.Input(soak::PromptText(session, ++inputsOffered_[step.Session]));
      if (session.BoundaryInputs && previousTurnEnded(step.Session)) asBoundary(command);
    } else {
      command = commands.Stop();
      withdrawUnclaimed(step.Session);
    }
    offers_.push_back({.Session = step.Session,
                       .Kind = step.Kind,
                       .CommandID = command.value("id", ""),
                       .ExecutionID = command.value("execution_id", ""),
                       .OfferedAt = std::chrono::system_clock::now(),
                       .Life = static_cast<int>(lives_.size()) - 1,
                       .Boundary = command.contains("boundary_id"),
                       .Superseded = false});
    harness_.Offer(command);
    sent_[command.value("id", "")] = command;
  }

  // Waits, looking again after each poll, until every stop offered was answered and
  // every execution claimed has ended; gives up as soon as a stop is past its bound
  // unanswered, or at the way-out (the checks then say what was left). Meanwhile it
  // plays the backend handing out again, every kRedeliverPolls polls, each command that
  // no worker acknowledged: a start or input never claimed, a stop never receipted (a
  // failed reply or a dead worker lost it), and a stop receipted but not answered whose
  // receipt a fault struck (its reply may have been lost, so that the worker dropped
  // it) or whose worker ended since. A backend holds a stop it has the receipt of as
  // taken: one the worker took and then left unanswered stays so.
  void settle() {
    constexpr std::size_t kRedeliverPolls = 20;
    // Past the stops' own bound, which requests held up to the request limit stretch
    // beyond any fixed way-out, each hold as it comes.
    const auto begun = std::chrono::steady_clock::now();
    for (std::size_t round = 0;; ++round) {
      if (settled() ||
          std::chrono::steady_clock::now() >
              begun + checker_->StopBound({}, base::Time::max(), offers_, lives_) + kWayOut)
        return;
      if (round % kRedeliverPolls == 0) redeliverUnacknowledged();
      if (checker_->AnyStopOverdue(offers_, lives_) || !waitForPoll(polls() + 1)) return;
    }
  }

  // Waits, a poll at a time, until the worker has settled every execution it left to the
  // backend's reconciliation (soak::ReconciliationCheck), for a few polls more than a
  // settling worker takes: one to declare it, one to observe it, which the backend
  // resolves, one to observe the resolution and two without it.
  void awaitReconciliations() {
    constexpr std::size_t kPollsToSettle = 20;
    const soak::ReconciliationCheck reconciliations(harness_.Backend());
    for (std::size_t round = 0; round < kPollsToSettle && !reconciliations.Settled(); ++round)
      if (!waitForPoll(polls() + 1)) return;
  }

  void redeliverUnacknowledged() {
    const std::size_t offered = offers_.size();
    for (std::size_t index = 0; index < offered; ++index) {
      if (offers_[index].Superseded) continue;
      if (acknowledged(offers_[index])) {
        // Handed out again as a backend would, but still timed from the first offer:
        // a late answer must not pass as a prompt answer to the copy.
        if (offers_[index].Kind == StepKind::Stop && !checker_->StopAnswered(offers_[index]) &&
            mayHaveDropped(offers_[index]))
          harness_.Offer(sent_.at(offers_[index].CommandID));
        continue;
      }
      // A backend withdraws the work a stop overtook rather than hand it out again: a
      // start sent after its session's stop would open an agent nothing stops. It stays
      // as offered, so that the checks tell whether the worker ever took it.
      if (offers_[index].Kind != StepKind::Stop && stopOffered(offers_[index].Session)) continue;
      offers_[index].Superseded = true;
      Offer again = offers_[index];  // A copy: the push below may move the vector.
      again.Superseded = false;
      again.OfferedAt = std::chrono::system_clock::now();
      again.Life = static_cast<int>(lives_.size()) - 1;
      offers_.push_back(again);
      harness_.Offer(sent_.at(again.CommandID));
    }
  }

  // Whether the worker may have dropped a stop it took: a fault struck the stop's
  // receipt (a reply lost or cut), or a life of the worker ended since its offer.
  bool mayHaveDropped(const Offer& offer) const {
    const std::string receipt = "/worker/commands/" + offer.CommandID + "/receipt";
    for (const fakebackend::FaultHit& hit : harness_.Backend().Faults().Hits())
      if (hit.Path == receipt) return true;
    return std::ranges::any_of(lives_, [&offer](const soak::WorkerLife& life) {
      return life.Signalled && *life.Signalled >= offer.OfferedAt;
    });
  }

  // Work no worker claimed goes out again, as a backend hands it out: a claim refused for
  // another member of its group drops the whole group, which only a later offer brings
  // back. On every poll in the plans that say so, as a real backend does; otherwise every
  // twentieth, as the handing out again while the run settles.
  void offerUnclaimedAgain() {
    constexpr std::size_t kOfferAgainPolls = 20;
    harness_.Backend().State().Polls().OfferUntilClaimed(
        plan_.OffersOnEveryPoll ? 1 : kOfferAgainPolls);
  }

  // A backend withdraws the work a stop overtook rather than hand it out again: a start
  // sent after its session's stop would open an agent nothing stops.
  void withdrawUnclaimed(int session) {
    for (const Offer& offer : offers_)
      if (offer.Session == session && offer.Kind != StepKind::Stop)
        harness_.Backend().State().Polls().Withdraw(offer.CommandID);
  }

  // Whether the session's last start or input offered has ended, its terminal commit at
  // the backend.
  bool previousTurnEnded(int session) const {
    auto last = std::find_if(offers_.rbegin(), offers_.rend(), [session](const Offer& offer) {
      return offer.Session == session && offer.Kind != StepKind::Stop;
    });
    if (last == offers_.rend()) return false;
    std::optional<fakebackend::FakeExecution> execution =
        harness_.Backend().State().Executions().Get(last->ExecutionID);
    return execution && (execution->Phase == "succeeded" || execution->Phase == "failed" ||
                         execution->Phase == "cancelled");
  }

  // Makes the input the one input of a turn boundary of the session's last turn, which the
  // backend holds.
  void asBoundary(json& input) {
    fakebackend::FakeBoundary boundary;
    boundary.ID = input.value("id", "") + "-boundary";
    boundary.SessionID = input.value("session_id", "");
    boundary.InputSeqs = {1};
    input["boundary_id"] = boundary.ID;
    input["input_seq"] = 1;
    boundary.Inputs = {input};
    harness_.Backend().State().Boundaries().Put(std::move(boundary));
  }

  bool stopOffered(int session) const {
    return std::any_of(offers_.begin(), offers_.end(), [session](const Offer& offer) {
      return offer.Session == session && offer.Kind == StepKind::Stop;
    });
  }

  bool acknowledged(const Offer& offer) const {
    if (offer.ExecutionID.empty())
      return !harness_.Backend().State().Executions().Receipts(offer.CommandID).empty();
    auto execution = harness_.Backend().State().Executions().Get(offer.ExecutionID);
    return !execution || execution->Phase != "pending";
  }

  // Whether every stop was answered, and every execution claimed has ended: an input
  // offered after its session's stop (which nothing withdraws) once it was claimed too.
  bool settled() const {
    for (const Offer& offer : offers_) {
      if (offer.ExecutionID.empty() || offer.Superseded) continue;
      auto execution = harness_.Backend().State().Executions().Get(offer.ExecutionID);
      if (!execution) continue;
      const std::string& phase = execution->Phase;
      if (phase == "claimed" || phase == "running") return false;
      if (phase == "pending" && offeredAfterItsStop(offer) &&
          !(offer.Boundary && checker_->AnsweredByAnErrorReport(offer)))
        return false;
    }
    return checker_->AllStopsAnswered(offers_, lives_);
  }

  bool offeredAfterItsStop(const Offer& offer) const {
    return std::ranges::any_of(offers_, [&offer](const Offer& stop) {
      return stop.Session == offer.Session && stop.Kind == StepKind::Stop &&
             stop.OfferedAt < offer.OfferedAt;
    });
  }

  // Every agent of a session whose stop was answered "stopped" is gone within the stop's
  // bound of that answer: looked at as the run goes (at most once a second), once each
  // answer's bound is over, and `toTheEnd` waits out the bounds still running.
  void watchStoppedAgents(bool toTheEnd) {
    constexpr auto kEvery = std::chrono::seconds(1);
    const base::Time now = std::chrono::system_clock::now();
    if (!toTheEnd && now < nextWatch_) return;
    nextWatch_ = now + kEvery;
    const auto bound = bounds_.Stop + bounds_.Slack;
    std::set<std::string> due;
    for (const soak::SessionPlan& session : plan_.Sessions) {
      if (!stoppedAt_.contains(session.ID))
        for (const auto& request : harness_.Backend().Log().Matching(
                 "POST", "/worker/sessions/" + session.ID + "/output"))
          if (reportedSession(request, "stopped")) {
            stoppedAt_.emplace(session.ID, request.ReceivedAt);
            break;
          }
      auto stopped = stoppedAt_.find(session.ID);
      if (stopped != stoppedAt_.end() && !sessionsLookedAt_.contains(session.ID) &&
          (toTheEnd || stopped->second + bound <= now))
        due.insert(session.ID);
    }
    if (due.empty()) return;
    for (const auto& [agent, sessionID] : agents()) {
      if (!due.contains(sessionID)) continue;
      const auto left =
          std::max(base::Time::duration::zero(),
                   stoppedAt_.at(sessionID) + bound - std::chrono::system_clock::now());
      if (!soak::AgentRuns(agent) ||
          crashtest::EndsWithin(agent,
                                std::chrono::duration_cast<std::chrono::milliseconds>(left)) ||
          !soak::AgentRuns(agent))
        continue;
      anomaly("agent " + std::to_string(agent) + " of " + sessionID + " still ran " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count()) +
              " ms after its session's stop was answered");
    }
    sessionsLookedAt_.insert(due.begin(), due.end());
  }

  // The session a report (or a terminal commit's) with this status is of, if the request
  // is one.
  static std::optional<std::string> reportedSession(const fakebackend::RecordedRequest& request,
                                                    std::string_view status) {
    const std::string prefix = "/worker/sessions/";
    const std::string suffix = "/output";
    const bool report = request.Path.starts_with(prefix) && request.Path.ends_with(suffix);
    if (!report && !request.Path.ends_with("/terminal-commit")) return std::nullopt;
    const json body = json::parse(request.Body, nullptr, false);
    if (!body.is_object() || body.value("status", "") != status) return std::nullopt;
    if (!report) return body.value("session_id", "");
    return request.Path.substr(prefix.size(), request.Path.size() - prefix.size() - suffix.size());
  }

  // Each input ended with the answer of the agent turn that took it.
  void checkTurnAnswers() {
    std::map<std::string, std::string> prompts;
    for (const auto& [commandID, command] : sent_) prompts[commandID] = command.value("prompt", "");
    std::vector<soak::AgentTurnRecord> turns;
    for (const auto& [prefix, fake] : fakes_)
      for (soak::AgentTurnRecord& turn : soak::AgentTurns(fake->Log()))
        turns.push_back(std::move(turn));
    soak::CheckTurnAnswers(harness_.Backend().Log().All(), prompts, turns,
                           [this](const std::string& what) { anomaly(what); });
  }

  void cleanUp() { killLeftAgents(); }

  const soak::Plan& plan_;
  soak::Bounds bounds_;
  workerrun::WorkerHarness harness_;
  std::map<std::string, std::unique_ptr<testsupport::FakeAgentRun>> fakes_;
  std::vector<workerrun::SessionCommands> commands_;
  std::unique_ptr<testsupport::ProcessUnderTest> worker_;
  std::optional<soak::InvariantChecker> checker_;
  std::vector<soak::WorkerLife> lives_;
  // Whether the machine ran the soak and the worker's polling thread when they asked to.
  soak::StallWitness witness_;
  std::vector<Offer> offers_;
  std::map<std::string, json> sent_;  // Each command offered, by id.
  std::map<int, int> inputsOffered_;  // By session.
  // By session, its first "stopped" answer; the sessions whose agents were looked at
  // since, and when they are looked at next.
  std::map<std::string, base::Time> stoppedAt_;
  std::set<std::string> sessionsLookedAt_;
  base::Time nextWatch_{};
  // When the plan's protocol end was armed, and whether it ended the worker.
  std::optional<base::Time> protocolArmedAt_;
  bool protocolEnded_ = false;
  std::size_t memoryBaseline_ = 0;
  std::vector<std::string> anomalies_;
  std::string stopsWent_;  // What each stop found of its agents (StopChecks::HowStopsWent).
};

TEST(SoakTest, HostilePeersNeverBreakTheWorkersPromises) {
  const std::uint64_t firstSeed = std::stoull(setting("QUORBEL_SOAK_SEED", "1"));
  const std::string plans = setting("QUORBEL_SOAK_PLANS", "");
  const int seconds = plans.empty() ? std::stoi(setting("QUORBEL_SOAK_SECONDS", "0")) : 0;
  const int runs = seconds > 0 ? 0 : std::stoi(setting("QUORBEL_SOAK_RUNS", "1"));
  const std::string worker = setting("QUORBEL_SOAK_WORKER", WORKER_PATH);
  soak::PlanLimits limits;
  limits.HoldPastRequestLimit = seconds > 0 || plans == "long";
  // Agents of a killed worker are left to this test, which reaps them.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int done = 0;
  std::vector<std::uint64_t> failed;
  for (std::uint64_t seed = firstSeed;
       seconds > 0 ? std::chrono::steady_clock::now() < until : done < runs; ++seed, ++done) {
    const soak::Plan plan = soak::DrawPlan(seed, limits);
    std::printf("soak run %s\n", plan.Describe().c_str());
    std::fflush(stdout);
    if (!plans.empty()) continue;
    std::vector<std::string> anomalies = SoakRun(plan, worker, soak::Bounds{}).Execute();
    if (anomalies.empty()) continue;
    failed.push_back(seed);
    std::string text;
    for (const std::string& what : anomalies) text += "\n  " + what;
    ADD_FAILURE() << "soak seed " << seed << " broke " << anomalies.size() << " invariants:" << text
                  << "\nreplay: QUORBEL_SOAK_SEED="
                  << seed
                  // A long run's plans hold requests: one second of long mode is one run.
                  << (seconds > 0 ? " QUORBEL_SOAK_SECONDS=1" : " QUORBEL_SOAK_RUNS=1")
                  << " QUORBEL_SOAK_WORKER=" << worker << " "
                  << testing::internal::GetArgvs().front() << " --gtest_filter=SoakTest.*";
  }
  std::printf("soak: %d runs from seed %llu, %zu failed\n", done,
              static_cast<unsigned long long>(firstSeed), failed.size());
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

}  // namespace
