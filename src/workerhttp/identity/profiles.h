// Agent profile publication: the checks on the profiles a registration reply lists
// and on the ids a refresh asks for, the selection of the profiles to report, the
// in-worker report builder, and the check of reports against the profiles.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "base/text/time.h"

namespace base {
class Context;
}
namespace workercore {
struct AgentProfile;
struct ModelCatalog;
struct ProfileProbeResult;
}  // namespace workercore

namespace workerhttp {

// The per-profile login-status probe (tool and home path trimmed). May block on
// the agent's own command-line tool, bounded by its own deadline.
using ProfileLoginProbe = std::function<workercore::ProfileProbeResult(
    const base::Context& ctx, const std::string& tool, const std::string& homePath)>;

// The external report maker: the worker's root folder, the profiles and the
// requested profile ids; one JSON object per profile, or a failure.
using AgentProfileReportsProbe = std::function<base::Result<std::vector<nlohmann::json>>(
    const base::Context& ctx, const std::string& root,
    const std::vector<workercore::AgentProfile>& profiles,
    const std::vector<std::string>& requestedProfileIDs)>;

// Profile reports travel as encoded JSON objects, published exactly as built.
using agentProfileReportList = std::vector<std::string>;

// Each profile of a registration reply: id, worker id, tool and home path non-blank,
// the worker id equal to workerID, no trimmed id twice.
base::Error validateAgentProfiles(const std::string& workerID,
                                  const std::vector<workercore::AgentProfile>& profiles);

// Each requested id non-blank, equal to its trimmed form and not repeated. An empty
// list passes.
base::Error validateRequestedProfileIDs(const std::vector<std::string>& requestedIDs);

// The profiles named by requestedIDs in that order, or all of them in reply order
// when none are requested; each id checked as validateRequestedProfileIDs does and
// required to name a listed profile.
base::Result<std::vector<workercore::AgentProfile>> selectAgentProfiles(
    const std::vector<workercore::AgentProfile>& profiles,
    const std::vector<std::string>& requestedIDs);

// Builds one report per complete profile (blank id, worker id, tool or home path:
// no report), probing logins one after the other on the calling thread. loginProbe
// may be empty. `now` is the "fetched_at" of every report. Never fails.
agentProfileReportList buildAgentProfileReports(
    const base::Context& ctx, const std::vector<workercore::AgentProfile>& profiles,
    const std::map<std::string, workercore::ModelCatalog>& catalogs,
    const ProfileLoginProbe& loginProbe, base::Time now);

// Encodes the external probe's report objects for publication, unchanged.
agentProfileReportList encodeProbeReports(const std::vector<nlohmann::json>& reports);

// One report per profile, matched by id, with the profile's worker id, tool and
// home path; each profile reported once.
base::Error validateAgentProfileReports(const std::vector<workercore::AgentProfile>& profiles,
                                        const agentProfileReportList& reports);

}  // namespace workerhttp
