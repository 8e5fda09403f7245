// The reply to POST /worker/register.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "workercore/agent_profile.h"

namespace workerhttp {

struct registrationResponse {
  std::string ID{};                      // "id": the worker id.
  std::string PollCredentialEnvelope{};  // "poll_credential_envelope": base64 sealed box.
  bool PollCredentialRequired = false;   // "poll_credential_required"
  std::vector<workercore::AgentProfile> AgentProfiles{};  // "agent_profiles"

  // Unknown members ignored, null reads as absent; a member of the wrong type fails.
  static base::Result<registrationResponse> FromJSON(const nlohmann::json& value);
  bool operator==(const registrationResponse&) const = default;
};

}  // namespace workerhttp
