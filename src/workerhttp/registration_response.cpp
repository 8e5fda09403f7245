/*
 * Decodes the registration reply into a registrationResponse; absent members take empty or false
 * defaults, and any member read that fails, including one bad agent profile, fails the whole
 * decode.
 */
#include "workerhttp/registration_response.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"

namespace workerhttp {

base::Result<registrationResponse> registrationResponse::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader object = TRY(base::json::ObjectReader::From(value));
  registrationResponse reply;
  reply.ID = TRY(object.String("id")).value_or("");
  reply.PollCredentialEnvelope = TRY(object.String("poll_credential_envelope")).value_or("");
  reply.PollCredentialRequired = TRY(object.Bool("poll_credential_required")).value_or(false);
  // An absent agent_profiles leaves the list empty; profiles keep the order of the reply's array.
  if (const nlohmann::json* profiles = TRY(object.Array("agent_profiles"))) {
    for (const auto& profile : *profiles)
      reply.AgentProfiles.push_back(TRY(workercore::AgentProfile::FromJSON(profile)));
  }
  return reply;
}

}  // namespace workerhttp
