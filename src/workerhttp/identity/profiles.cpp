/*
 * Checks and builds the agent profile reports the worker publishes. Registration-reply profiles go
 * through validateAgentProfiles, and refresh ids go through validateRequestedProfileIDs or
 * selectAgentProfiles, which share checkProfileID. Reports come either from
 * buildAgentProfileReports, which checks each complete profile's home, probes its login and writes
 * a fixed-shape object, or from an external probe whose objects encodeProbeReports encodes.
 * validateAgentProfileReports then matches the encoded reports back to the selected profiles.
 */
#include "workerhttp/identity/profiles.h"

#include <sys/stat.h>

#include <set>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "workercore/agent_profile.h"
#include "workercore/model_catalog.h"
#include "workercore/profile_probe_result.h"

namespace workerhttp {
namespace {

// Name is not required; only these four fields must be non-blank after trimming.
bool complete(const workercore::AgentProfile& profile) {
  return !base::TrimSpace(profile.ID).empty() && !base::TrimSpace(profile.WorkerID).empty() &&
         !base::TrimSpace(profile.Tool).empty() && !base::TrimSpace(profile.HomePath).empty();
}

// The three checks every requested (or listed, when selecting) id goes through.
base::Error checkProfileID(const std::string& id, std::set<std::string>& seen) {
  if (base::TrimSpace(id).empty())
    return base::New("agent profile refresh contains an empty profile id");
  // An id with surrounding blanks, such as " p1", is refused rather than trimmed, because the
  // lookups below use ids exactly as given.
  if (base::TrimSpace(id) != id)
    return base::New("agent profile refresh contains a non-canonical profile id");
  // seen is shared over one whole list, so the second occurrence of an id is what fails.
  if (!seen.insert(id).second)
    return base::Errorf("agent profile refresh contains duplicate profile id %q", id);
  return nullptr;
}

bool isFolder(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The three status texts copied into one report.
struct reportStatus {
  std::string Status;
  std::string AuthStatus;
  std::string Reason;
};

reportStatus probeStatus(const base::Context& ctx, const std::string& tool, const std::string& home,
                         const ProfileLoginProbe& loginProbe) {
  // A missing home, or one that is not a directory, gives an error report without running the
  // probe.
  if (!isFolder(home)) return {"error", "unknown", "profile home directory is unavailable"};
  // With no probe, a present home is reported verified with an unknown login.
  if (!loginProbe) return {"verified", "unknown", ""};
  workercore::ProfileProbeResult probed = loginProbe(ctx, tool, home);
  reportStatus status{probed.Status, probed.AuthStatus, probed.Reason};
  // Any probe status but verified or error, empty included, is reported as error; an unrecognised
  // auth status likewise becomes error below.
  if (status.Status != "verified" && status.Status != "error") status.Status = "error";
  static const std::set<std::string> kAuthStatuses = {"unknown", "error", "authenticated",
                                                      "unauthenticated"};
  if (!kAuthStatuses.contains(status.AuthStatus)) status.AuthStatus = "error";
  return status;
}

// Returns a copy of the tool's catalog; a tool with no entry gets an unknown, worker-sourced
// catalog with an empty model list, so model_catalog is always an object.
workercore::ModelCatalog catalogFor(const std::map<std::string, workercore::ModelCatalog>& catalogs,
                                    const std::string& tool) {
  if (auto found = catalogs.find(tool); found != catalogs.end()) return found->second;
  workercore::ModelCatalog unknown;
  unknown.Status = "unknown";
  unknown.Source = "worker";
  unknown.Models = std::vector<std::string>{};
  return unknown;
}

// The report's keys in alphabetical order, as the backend's encoder expects them.
std::string encodeReport(const workercore::AgentProfile& profile, const reportStatus& status,
                         const workercore::ModelCatalog& catalog, const std::string& fetchedAt) {
  // The trimmed tool is written twice: inside the quota object and at the top level.
  const std::string tool(base::TrimSpace(profile.Tool));
  base::json::Writer writer;
  writer.BeginObject();
  writer.Key("auth_status").String(status.AuthStatus);
  writer.Key("fetched_at").String(fetchedAt);
  writer.Key("home_path").String(base::TrimSpace(profile.HomePath));
  writer.Key("id").String(base::TrimSpace(profile.ID));
  writer.Key("model_catalog");
  catalog.WriteJSON(writer);
  writer.Key("name").String(profile.Name);
  // quota is a fixed placeholder: no metrics, provider and status unknown.
  writer.Key("quota").BeginObject();
  writer.Key("metrics").BeginArray().EndArray();
  writer.Key("provider").String("unknown");
  writer.Key("status").String("unknown");
  writer.Key("tool").String(tool);
  writer.EndObject();
  writer.Key("reason").String(status.Reason);
  writer.Key("status").String(status.Status);
  writer.Key("tool").String(tool);
  writer.Key("worker_id").String(base::TrimSpace(profile.WorkerID));
  return writer.EndObject().Take();
}

// A report member as trimmed text; anything but a JSON string reads as empty.
std::string reportText(const nlohmann::json& report, const char* key) {
  if (!report.is_object()) return "";
  auto member = report.find(key);
  if (member == report.end() || !member->is_string()) return "";
  return std::string(base::TrimSpace(member->get_ref<const std::string&>()));
}

}  // namespace

// workerID is compared as given, so one with surrounding blanks matches no profile; the first
// failing profile ends the check.
base::Error validateAgentProfiles(const std::string& workerID,
                                  const std::vector<workercore::AgentProfile>& profiles) {
  std::set<std::string> seen;
  for (const auto& profile : profiles) {
    if (!complete(profile))
      return base::New("worker register response contains an incomplete agent profile");
    if (base::TrimSpace(profile.WorkerID) != workerID)
      return base::New("worker register response contains an agent profile for another worker");
    // Duplicates are found on trimmed ids, so "p1" and " p1" collide.
    if (!seen.emplace(base::TrimSpace(profile.ID)).second)
      return base::Errorf("worker register response contains duplicate agent profile id %q",
                          base::TrimSpace(profile.ID));
  }
  return nullptr;
}

base::Error validateRequestedProfileIDs(const std::vector<std::string>& requestedIDs) {
  std::set<std::string> seen;
  for (const auto& id : requestedIDs) TRY(checkProfileID(id, seen));
  return nullptr;
}

base::Result<std::vector<workercore::AgentProfile>> selectAgentProfiles(
    const std::vector<workercore::AgentProfile>& profiles,
    const std::vector<std::string>& requestedIDs) {
  std::map<std::string, const workercore::AgentProfile*> byID;
  // Keyed by the raw id; if two profiles share an id, the later one wins.
  for (const auto& profile : profiles) byID[profile.ID] = &profile;
  std::vector<std::string> order = requestedIDs;
  // With nothing requested, the listed ids stand in and face the same checks, so a blank, padded
  // or repeated listed id fails the whole selection.
  if (order.empty())
    for (const auto& profile : profiles) order.push_back(profile.ID);
  std::set<std::string> seen;
  std::vector<workercore::AgentProfile> selected;
  for (const auto& id : order) {
    TRY(checkProfileID(id, seen));
    auto found = byID.find(id);
    if (found == byID.end())
      return base::Fail(base::Errorf("agent profile refresh contains unknown profile id %q", id));
    // Copies the profile, so the result holds no pointers into profiles.
    selected.push_back(*found->second);
  }
  return selected;
}

agentProfileReportList buildAgentProfileReports(
    const base::Context& ctx, const std::vector<workercore::AgentProfile>& profiles,
    const std::map<std::string, workercore::ModelCatalog>& catalogs,
    const ProfileLoginProbe& loginProbe, base::Time now) {
  // Formatted once, so every report of the batch carries the same fetched_at.
  const std::string fetchedAt = base::FormatRFC3339(now);
  agentProfileReportList reports;
  for (const auto& profile : profiles) {
    // Incomplete profiles are skipped without an error, so the list can be shorter than profiles.
    if (!complete(profile)) continue;
    const std::string tool(base::TrimSpace(profile.Tool));
    reportStatus status =
        probeStatus(ctx, tool, std::string(base::TrimSpace(profile.HomePath)), loginProbe);
    reports.push_back(encodeReport(profile, status, catalogFor(catalogs, tool), fetchedAt));
  }
  return reports;
}

agentProfileReportList encodeProbeReports(const std::vector<nlohmann::json>& reports) {
  agentProfileReportList encoded;
  encoded.reserve(reports.size());
  // Encoded as each object stands; matching against the profiles is left to
  // validateAgentProfileReports.
  for (const auto& report : reports) encoded.push_back(base::json::Encode(report));
  return encoded;
}

base::Error validateAgentProfileReports(const std::vector<workercore::AgentProfile>& profiles,
                                        const agentProfileReportList& reports) {
  // The counts are compared first: for example, 2 reports for 3 profiles fail here before any
  // report is parsed.
  if (reports.size() != profiles.size())
    return base::Errorf("agent profile probe returned %d reports for %d profiles", reports.size(),
                        profiles.size());
  std::map<std::string, const workercore::AgentProfile*> byID;
  for (const auto& profile : profiles) byID[profile.ID] = &profile;
  const base::Error outside =
      base::New("agent profile probe returned a report outside the requested profile tuples");
  std::set<std::string> seen;
  for (const auto& encoded : reports) {
    auto report = base::json::Parse(encoded);
    // Unparseable text, a missing or non-string id and an unknown id all give the same outside
    // error.
    if (!report) return outside;
    const std::string id = reportText(*report, "id");
    auto found = byID.find(id);
    // seen makes a second report for an id fail even when the counts match.
    if (found == byID.end() || !seen.insert(id).second) return outside;
    const workercore::AgentProfile& profile = *found->second;
    // Report fields are trimmed, but profile fields are compared as stored, so a profile whose
    // tool carries blanks matches no report.
    if (reportText(*report, "worker_id") != profile.WorkerID ||
        reportText(*report, "tool") != profile.Tool ||
        reportText(*report, "home_path") != profile.HomePath)
      return outside;
  }
  return nullptr;
}

}  // namespace workerhttp
