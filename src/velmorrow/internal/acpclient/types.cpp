/*
 * Gives PermissionOption and AuthMethod their JSON form through one field table per type, so
 * WriteJSON and FromJSON share the same keys: "optionId" and "id" are always written, while name,
 * kind and description are left out when empty. Each method only forwards to its table.
 */
#include "velmorrow/internal/acpclient/types.h"

#include "base/json/record.h"

namespace velmorrow::internal::acpclient {
namespace {

namespace json = base::json;

constexpr auto kPermissionOptionJSON = json::Object<PermissionOption>()
                                           .Field("optionId", &PermissionOption::OptionID)
                                           .OmitEmpty("name", &PermissionOption::Name)
                                           .OmitEmpty("kind", &PermissionOption::Kind);

constexpr auto kAuthMethodJSON = json::Object<AuthMethod>()
                                     .Field("id", &AuthMethod::ID)
                                     .OmitEmpty("name", &AuthMethod::Name)
                                     .OmitEmpty("description", &AuthMethod::Description);

}  // namespace

void PermissionOption::WriteJSON(json::Writer& writer) const {
  kPermissionOptionJSON.Write(writer, *this);
}
base::Result<PermissionOption> PermissionOption::FromJSON(const nlohmann::json& value) {
  return kPermissionOptionJSON.Decode(value);
}

void AuthMethod::WriteJSON(json::Writer& writer) const { kAuthMethodJSON.Write(writer, *this); }
base::Result<AuthMethod> AuthMethod::FromJSON(const nlohmann::json& value) {
  return kAuthMethodJSON.Decode(value);
}

}  // namespace velmorrow::internal::acpclient
