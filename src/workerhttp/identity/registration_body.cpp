/*
 * Builds the JSON body of worker registration as a map from key to already-encoded value.
 * buildRegistrationBody requires a non-blank runtime_id, encodes each member through the small
 * writers below and records the worker and runtime ids. SetAgentProfiles adds the profile reports
 * afterwards, and Encode joins all members in the map's key order into one object.
 * ExpectedWorkerID gives the id a reply's credential must prove.
 */
#include "workerhttp/identity/registration_body.h"

#include "base/json/writer.h"
#include "base/text/strings.h"
#include "workercore/registration.h"

namespace workerhttp {

const base::Error ErrRuntimeIDRequired = base::Sentinel("worker runtime_id is required");

const std::vector<std::string> kWorkerCapabilities = {
    "command-lease-v1",
    "command-receipt-v1",
    "session-state-seq-v1",
    "runtime-bound-poll-v1",
    "session-execution-v1",
    "session-execution-cohort-v1",
    "session-execution-local-gate-v1",
    "session-execution-poll-claim-v1",
    "agent-profiles-v1",
    "versioned-runtime-v1",
    "worker-control-v1",
    "worker-update-interrupt-v1",
    "generation-ownership-claim-v1",
    "session-attachments-v1",
};

namespace {

// Encodes one JSON string, escaping included, for use as a member value or a key.
std::string text(std::string_view value) {
  base::json::Writer writer;
  writer.String(value);
  return writer.Take();
}

std::string texts(const std::optional<std::vector<std::string>>& values) {
  base::json::Writer writer;
  writer.Strings(values);
  return writer.Take();
}

// The three tool maps below write an absent map as null.
std::string agentHomes(const workercore::Registration& registration) {
  base::json::Writer writer;
  // An absent map is written as null rather than {}, so absent and empty stay distinct.
  if (!registration.AgentHomes) return writer.Null().Take();
  writer.BeginObject();
  for (const auto& [tool, homes] : *registration.AgentHomes) {
    writer.Key(tool).BeginArray();
    for (const auto& home : homes) home.WriteJSON(writer);
    writer.EndArray();
  }
  return writer.EndObject().Take();
}

std::string modelCatalogs(const workercore::Registration& registration) {
  base::json::Writer writer;
  if (!registration.ModelCatalogs) return writer.Null().Take();
  writer.BeginObject();
  for (const auto& [tool, catalog] : *registration.ModelCatalogs) {
    writer.Key(tool);
    catalog.WriteJSON(writer);
  }
  return writer.EndObject().Take();
}

std::string models(const workercore::Registration& registration) {
  base::json::Writer writer;
  if (!registration.Models) return writer.Null().Take();
  writer.BeginObject();
  for (const auto& [tool, names] : *registration.Models) writer.Key(tool).Strings(names);
  return writer.EndObject().Take();
}

// info is a copy whose three gate keys always overwrite any same-named entries from the
// registration; for example, Unflushed 5 without a ledger error gives "5" and "0", every value
// sent as a JSON string.
std::string runtimeInfo(std::map<std::string, std::string> info,
                        const registrationGateFacts& facts) {
  info["session_execution_legacy_receipts"] = "0";
  info["session_execution_receipt_ledger_error"] = facts.LedgerError ? "1" : "0";
  info["session_execution_recovery_backlog"] = std::to_string(facts.Unflushed);
  base::json::Writer writer;
  writer.BeginObject();
  for (const auto& [key, value] : info) writer.Key(key).String(value);
  return writer.EndObject().Take();
}

}  // namespace

// Values are pasted verbatim because they are already encoded; std::map iteration gives the keys
// in ascending byte order. A comma goes before every member except the first, found by out still
// being just "{".
std::string registrationBody::Encode() const {
  std::string out = "{";
  for (const auto& [key, value] : Members) {
    if (out.size() > 1) out += ',';
    out += text(key);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// Each report is spliced in as raw JSON text; an empty list gives [] while an absent one gives
// null.
void registrationBody::SetAgentProfiles(const std::optional<std::vector<std::string>>& reports) {
  if (!reports) {
    Members["agent_profiles"] = "null";
    return;
  }
  std::string list = "[";
  for (const std::string& report : *reports) {
    if (list.size() > 1) list += ',';
    list += report;
  }
  Members["agent_profiles"] = list + "]";
}

std::string registrationBody::ExpectedWorkerID(std::string_view firstReplyID) const {
  // The reply's id is used only when the registration's own id is blank.
  std::string_view own = base::TrimSpace(WorkerID);
  return std::string(own.empty() ? base::TrimSpace(firstReplyID) : own);
}

base::Result<registrationBody> buildRegistrationBody(const workercore::Registration& registration,
                                                     const std::string& pollPublicKey,
                                                     const registrationGateFacts& facts) {
  // Copied, so adding the gate facts leaves the registration unchanged.
  std::map<std::string, std::string> info =
      registration.RuntimeInfo.value_or(std::map<std::string, std::string>{});
  std::string runtimeID;
  // The trimmed value is used for the check and for RuntimeID, while runtime_info still carries
  // the value as the registration gave it.
  if (auto found = info.find("runtime_id"); found != info.end())
    runtimeID = std::string(base::TrimSpace(found->second));
  if (runtimeID.empty()) return base::Fail(ErrRuntimeIDRequired);

  registrationBody body;
  // Kept untrimmed; ExpectedWorkerID trims it when used.
  body.WorkerID = registration.WorkerID;
  body.RuntimeID = runtimeID;
  auto& members = body.Members;
  members["agent_homes"] = agentHomes(registration);
  members["capabilities"] = texts(kWorkerCapabilities);
  members["cli_version"] = text(registration.CLIVersion);
  members["dirs"] = texts(registration.Dirs);
  members["host"] = text(registration.Host);
  // Blank boot and machine ids are left out of the body rather than sent empty.
  if (auto bootID = base::TrimSpace(registration.KernelBootID); !bootID.empty())
    members["kernel_boot_id"] = text(bootID);
  if (auto machineID = base::TrimSpace(registration.MachineID); !machineID.empty())
    members["machine_id"] = text(machineID);
  members["model_catalogs"] = modelCatalogs(registration);
  members["models"] = models(registration);
  members["name"] = text(registration.Name);
  members["poll_public_key"] = text(pollPublicKey);
  members["root"] = text(registration.Root);
  members["runtime_handoff_id"] = text(registration.RuntimeHandoffID);
  members["runtime_info"] = runtimeInfo(std::move(info), facts);
  members["worker_id"] = text(registration.WorkerID);
  return body;
}

}  // namespace workerhttp
