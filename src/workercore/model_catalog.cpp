/*
 * Gives the model catalog records their JSON form by binding each record's members to its keys in
 * one constexpr table per type. Every WriteJSON, ToJSON and FromJSON goes through its type's
 * table, so writing and reading share one key list. ModelCatalog's table nests the thinking and
 * service-tier catalogs as members.
 */
#include "workercore/model_catalog.h"

#include "base/json/record.h"

namespace workercore {
namespace {

namespace json = base::json;

// Uses Field, not OmitEmpty, so an empty id, name or description is still written under its key.
constexpr auto kServiceTierJSON = json::Object<ServiceTier>()
                                      .Field("id", &ServiceTier::ID)
                                      .Field("name", &ServiceTier::Name)
                                      .Field("description", &ServiceTier::Description);

// All three members use OmitEmpty, which is how an all-empty ThinkingCatalog is written as {}; a
// Levels map with no models is left out rather than written empty.
constexpr auto kThinkingCatalogJSON = json::Object<ThinkingCatalog>()
                                          .OmitEmpty("status", &ThinkingCatalog::Status)
                                          .OmitEmpty("reason", &ThinkingCatalog::Reason)
                                          .OmitEmpty("levels", &ThinkingCatalog::Levels);

constexpr auto kServiceTierCatalogJSON = json::Object<ServiceTierCatalog>()
                                             .OmitEmpty("status", &ServiceTierCatalog::Status)
                                             .OmitEmpty("reason", &ServiceTierCatalog::Reason)
                                             .OmitEmpty("tiers", &ServiceTierCatalog::Tiers);

// Status, source, models, thinking and service_tier use Field and are written even when empty, so
// a reader always finds them; only fetched_at and reason may be missing from the output.
constexpr auto kModelCatalogJSON = json::Object<ModelCatalog>()
                                       .Field("status", &ModelCatalog::Status)
                                       .Field("source", &ModelCatalog::Source)
                                       .OmitEmpty("fetched_at", &ModelCatalog::FetchedAt)
                                       .OmitEmpty("reason", &ModelCatalog::Reason)
                                       .Field("models", &ModelCatalog::Models)
                                       .Field("thinking", &ModelCatalog::Thinking)
                                       .Field("service_tier", &ModelCatalog::ServiceTier);

}  // namespace

void ServiceTier::WriteJSON(base::json::Writer& writer) const {
  kServiceTierJSON.Write(writer, *this);
}

base::Result<ServiceTier> ServiceTier::FromJSON(const nlohmann::json& value) {
  return kServiceTierJSON.Decode(value);
}

void ThinkingCatalog::WriteJSON(base::json::Writer& writer) const {
  kThinkingCatalogJSON.Write(writer, *this);
}

base::Result<ThinkingCatalog> ThinkingCatalog::FromJSON(const nlohmann::json& value) {
  return kThinkingCatalogJSON.Decode(value);
}

void ServiceTierCatalog::WriteJSON(base::json::Writer& writer) const {
  kServiceTierCatalogJSON.Write(writer, *this);
}

base::Result<ServiceTierCatalog> ServiceTierCatalog::FromJSON(const nlohmann::json& value) {
  return kServiceTierCatalogJSON.Decode(value);
}

void ModelCatalog::WriteJSON(base::json::Writer& writer) const {
  kModelCatalogJSON.Write(writer, *this);
}

// Encode returns the finished text itself, where WriteJSON adds to a writer the caller already
// holds.
std::string ModelCatalog::ToJSON() const { return kModelCatalogJSON.Encode(*this); }

base::Result<ModelCatalog> ModelCatalog::FromJSON(const nlohmann::json& value) {
  // By the header's contract, unknown members are ignored, null reads as absent and a member of
  // the wrong type makes the whole decode fail.
  return kModelCatalogJSON.Decode(value);
}

}  // namespace workercore
