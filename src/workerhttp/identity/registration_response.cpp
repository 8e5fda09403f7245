/*
 * Decodes the registration reply through a declarative table that maps each JSON key to a
 * registrationResponse member; FromJSON only runs that table's Decode and returns its result or
 * failure.
 */
#include "workerhttp/identity/registration_response.h"

#include "base/json/record.h"

namespace workerhttp {
namespace {

namespace json = base::json;

// Only read: the worker never sends this reply.
constexpr auto kRegistrationResponseJSON =
    json::Object<registrationResponse>()
        .Field("id", &registrationResponse::ID)
        .Field("poll_credential_envelope", &registrationResponse::PollCredentialEnvelope)
        .Field("poll_credential_required", &registrationResponse::PollCredentialRequired)
        .Field("agent_profiles", &registrationResponse::AgentProfiles);

}  // namespace

base::Result<registrationResponse> registrationResponse::FromJSON(const nlohmann::json& value) {
  return kRegistrationResponseJSON.Decode(value);
}

}  // namespace workerhttp
