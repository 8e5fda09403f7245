/*
 * Encodes a request for the runtime's metadata module, runs it through runProbe and checks the
 * reply step by step, turning each failed check into its own error. The checks run in a fixed
 * order: stop, missing runtime, failed run, truncated output, then JSON shape. So an overlong
 * output that also exited nonzero is reported as a failed probe rather than as over the limit.
 */
#include "nativeagent/profile_report_probe.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/processes/spawn.h"
#include "base/sprintf.h"
#include "nativeagent/probe_runtime.h"

namespace nativeagent {
namespace {

constexpr auto kReportsDeadline = std::chrono::seconds(120);
constexpr std::size_t kReportsOutputLimit = 2 << 20;

std::string encodeRequest(const std::string& root,
                          const std::vector<workercore::AgentProfile>& profiles,
                          const std::vector<std::string>& selectedProfileIDs) {
  base::json::Writer writer;
  writer.BeginObject().Key("kind").String("agent_profiles").Key("root").String(root);
  writer.Key("profiles").BeginArray();
  for (const workercore::AgentProfile& profile : profiles) profile.WriteJSON(writer);
  writer.EndArray();
  // An empty selection leaves the key out altogether rather than sending an empty list.
  if (!selectedProfileIDs.empty()) writer.Key("selected_profile_ids").Strings(selectedProfileIDs);
  writer.EndObject();
  return writer.Take();
}

base::Result<std::vector<nlohmann::json>> fail(const char* text) {
  return base::Fail(base::New(text));
}

}  // namespace

base::Result<std::vector<nlohmann::json>> ProbeAgentProfileReports(
    const base::Context& ctx, const std::string& root,
    const std::vector<workercore::AgentProfile>& profiles,
    const std::vector<std::string>& selectedProfileIDs) {
  base::exec::Command command;
  command.Argv = {pythonInterpreter(), "-I", "-m", "quorbel.worker_metadata_probe"};
  command.Stdin = encodeRequest(root, profiles, selectedProfileIDs);
  command.OutputLimit = kReportsOutputLimit;
  base::Result<base::exec::Output> out = runProbe(ctx, command, kReportsDeadline);
  if (!out && (base::Is(out.error(), base::ErrDeadlineExceeded) ||
               base::Is(out.error(), base::ErrCanceled))) {
    // The context's error is wrapped so callers can still recognise a deadline or cancellation.
    return base::Fail(base::Errorf("agent profile metadata probe stopped: %w", out.error()));
  }
  if (!out && base::Is(out.error(), base::ErrProgramNotFound)) {
    return fail("agent profile metadata runtime is unavailable");
  }
  if (!out || out->ExitCode != 0) return fail("agent profile metadata probe failed");
  if (out->Cut > 0) return fail("agent profile metadata probe exceeded output limit");
  base::Result<nlohmann::json> parsed = base::json::Parse(out->Stdout);
  if (!parsed) return fail("agent profile metadata probe returned invalid JSON");
  if (!parsed->is_object()) return fail("agent profile metadata probe returned a non-object");
  auto reports = parsed->find("reports");
  // A missing or null reports member is reported as omitted; any other non-array is reported as
  // invalid JSON.
  if (reports == parsed->end() || reports->is_null()) {
    return fail("agent profile metadata probe omitted reports");
  }
  if (!reports->is_array()) return fail("agent profile metadata probe returned invalid JSON");
  std::vector<nlohmann::json> list;
  for (const nlohmann::json& report : *reports) {
    // A single non-object entry discards every report gathered so far.
    if (!report.is_object()) return fail("agent profile metadata probe returned invalid JSON");
    list.push_back(report);
  }
  return list;
}

}  // namespace nativeagent
