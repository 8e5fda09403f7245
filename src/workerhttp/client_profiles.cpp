// Refreshing the agent profiles on the backend's request: discovery by
// registration, selection, reports from the external probe or the worker itself,
// and publication by registering again.
#include "workerhttp/client.h"

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "base/text/strings.h"
#include "workerhttp/identity/registration_response.h"
#include "workerhttp/journal/journal.h"

namespace workerhttp {
namespace {

// A refresh re-announces the registration without the keys that describe one run's
// mode; the backend keeps those from the run's own registration.
void dropRunModeKeys(workercore::Registration& registration) {
  // Without runtime info there are no run-mode keys to strip, so the registration is left as it
  // is.
  if (!registration.RuntimeInfo) return;
  for (const char* key : {"mode", "worker_mode", "update_state"})
    registration.RuntimeInfo->erase(key);
}

}  // namespace

// The report list comes from one of three paths. No selected profiles gives an empty optional.
// With no external probe configured, the reports are built in-process from the snapshot's model
// catalogs (an empty map when it has none), the login probe and the current time. Otherwise the
// external probe gets the snapshot root, the profiles and the requested ids, and its failure comes
// back wrapped.
base::Result<std::optional<agentProfileReportList>> Client::probeAgentProfileReports(
    const base::Context& ctx, const workercore::Registration& snapshot,
    const std::vector<workercore::AgentProfile>& profiles,
    const std::vector<std::string>& requestedIDs) {
  if (profiles.empty()) return std::optional<agentProfileReportList>();
  if (!config_.ReportsProbe) {
    const auto catalogs =
        snapshot.ModelCatalogs.value_or(std::map<std::string, workercore::ModelCatalog>{});
    return std::optional(
        buildAgentProfileReports(ctx, profiles, catalogs, config_.LoginProbe, now()));
  }
  auto reports = config_.ReportsProbe(ctx, snapshot.Root, profiles, requestedIDs);
  if (!reports) return base::Fail(base::Errorf("probe agent profile reports: %w", reports.error()));
  return std::optional(encodeProbeReports(*reports));
}

// Registers twice with the same body. The first reply discovers the profiles the backend lists.
// The second carries the selected profiles' reports, which is the publication. Each reply must
// keep the worker id, and every check runs before the second send.
base::Error Client::RefreshAgentProfiles(const base::Context& ctx, const std::string& workerID,
                                         const std::vector<std::string>& profileIDs) {
  std::optional<workercore::Registration> snapshot;
  {
    std::lock_guard lock(journal_->Mu());
    // Copied under the journal lock, so the later steps, dropRunModeKeys included, work on a
    // private copy and leave the stored snapshot unchanged.
    snapshot = registrationSnapshot_;
  }
  if (!snapshot) return base::New("agent profile refresh requires a completed registration");
  // Surrounding blanks are trimmed, so " w1 " matches a registered "w1". An empty or blank id
  // never matches.
  const std::string id(base::TrimSpace(workerID));
  if (id.empty() || id != snapshot->WorkerID)
    return base::New("agent profile refresh worker id does not match the registered worker");
  TRY(validateRequestedProfileIDs(profileIDs));
  dropRunModeKeys(*snapshot);

  registrationBody body = TRY(registrationBodyFor(*snapshot));
  // Discovery send: its reply only feeds the id check and the profile selection below.
  registrationResponse discovered = TRY(sendRegistration(ctx, body));
  if (base::TrimSpace(discovered.ID) != id)
    return base::New("worker register response changed id during profile refresh discovery");
  TRY(validateAgentProfiles(id, discovered.AgentProfiles));
  std::vector<workercore::AgentProfile> selected =
      TRY(selectAgentProfiles(discovered.AgentProfiles, profileIDs));
  std::optional<agentProfileReportList> reports =
      TRY(probeAgentProfileReports(ctx, *snapshot, selected, profileIDs));
  // With no reports (no profile selected), the selection is checked against an empty list.
  TRY(validateAgentProfileReports(selected, reports.value_or(agentProfileReportList{})));

  // The unchanged body is sent again, now carrying the reports or none.
  body.SetAgentProfiles(reports);
  registrationResponse published = TRY(sendRegistration(ctx, body));
  if (base::TrimSpace(published.ID) != id)
    return base::New("worker register response changed id during profile refresh");
  return nullptr;
}

}  // namespace workerhttp
