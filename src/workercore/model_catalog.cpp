#include "workercore/model_catalog.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "workercore/json_fields_internal.h"

namespace workercore {
namespace {

base::Error readLevels(const base::json::ObjectReader& reader,
                       std::map<std::string, std::vector<std::string>>& out) {
  return internal::ReadEachListMember(
      reader, "levels", [&](const std::string& model) { out[model]; },
      [&](const std::string& model, const nlohmann::json& level) -> base::Error {
        out[model].push_back(TRY(base::json::ReadString(level, "level")));
        return nullptr;
      });
}

base::Error readTiers(const base::json::ObjectReader& reader,
                      std::map<std::string, std::vector<ServiceTier>>& out) {
  return internal::ReadEachListMember(
      reader, "tiers", [&](const std::string& model) { out[model]; },
      [&](const std::string& model, const nlohmann::json& tier) -> base::Error {
        out[model].push_back(TRY(ServiceTier::FromJSON(tier)));
        return nullptr;
      });
}

}  // namespace

void ServiceTier::WriteJSON(base::json::Writer& writer) const {
  writer.BeginObject();
  writer.Key("id").String(ID);
  writer.Key("name").String(Name);
  writer.Key("description").String(Description);
  writer.EndObject();
}

base::Result<ServiceTier> ServiceTier::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader reader = TRY(base::json::ObjectReader::From(value));
  ServiceTier tier;
  TRY(internal::ReadString(reader, "id", tier.ID));
  TRY(internal::ReadString(reader, "name", tier.Name));
  TRY(internal::ReadString(reader, "description", tier.Description));
  return tier;
}

void ThinkingCatalog::WriteJSON(base::json::Writer& writer) const {
  writer.BeginObject();
  internal::WriteStringOmitEmpty(writer, "status", Status);
  internal::WriteStringOmitEmpty(writer, "reason", Reason);
  if (!Levels.empty()) {
    writer.Key("levels").BeginObject();
    for (const auto& [model, levels] : Levels) internal::WriteStrings(writer.Key(model), levels);
    writer.EndObject();
  }
  writer.EndObject();
}

base::Result<ThinkingCatalog> ThinkingCatalog::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader reader = TRY(base::json::ObjectReader::From(value));
  ThinkingCatalog catalog;
  TRY(internal::ReadString(reader, "status", catalog.Status));
  TRY(internal::ReadString(reader, "reason", catalog.Reason));
  TRY(readLevels(reader, catalog.Levels));
  return catalog;
}

void ServiceTierCatalog::WriteJSON(base::json::Writer& writer) const {
  writer.BeginObject();
  internal::WriteStringOmitEmpty(writer, "status", Status);
  internal::WriteStringOmitEmpty(writer, "reason", Reason);
  if (!Tiers.empty()) {
    writer.Key("tiers").BeginObject();
    for (const auto& [model, tiers] : Tiers) {
      writer.Key(model).BeginArray();
      for (const ServiceTier& tier : tiers) tier.WriteJSON(writer);
      writer.EndArray();
    }
    writer.EndObject();
  }
  writer.EndObject();
}

base::Result<ServiceTierCatalog> ServiceTierCatalog::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader reader = TRY(base::json::ObjectReader::From(value));
  ServiceTierCatalog catalog;
  TRY(internal::ReadString(reader, "status", catalog.Status));
  TRY(internal::ReadString(reader, "reason", catalog.Reason));
  TRY(readTiers(reader, catalog.Tiers));
  return catalog;
}

void ModelCatalog::WriteJSON(base::json::Writer& writer) const {
  writer.BeginObject();
  writer.Key("status").String(Status);
  writer.Key("source").String(Source);
  internal::WriteStringOmitEmpty(writer, "fetched_at", FetchedAt);
  internal::WriteStringOmitEmpty(writer, "reason", Reason);
  internal::WriteStrings(writer.Key("models"), Models);
  Thinking.WriteJSON(writer.Key("thinking"));
  ServiceTier.WriteJSON(writer.Key("service_tier"));
  writer.EndObject();
}

std::string ModelCatalog::ToJSON() const {
  base::json::Writer writer;
  WriteJSON(writer);
  return writer.Take();
}

base::Result<ModelCatalog> ModelCatalog::FromJSON(const nlohmann::json& value) {
  base::json::ObjectReader reader = TRY(base::json::ObjectReader::From(value));
  ModelCatalog catalog;
  TRY(internal::ReadString(reader, "status", catalog.Status));
  TRY(internal::ReadString(reader, "source", catalog.Source));
  TRY(internal::ReadString(reader, "fetched_at", catalog.FetchedAt));
  TRY(internal::ReadString(reader, "reason", catalog.Reason));
  TRY(internal::ReadStrings(reader, "models", catalog.Models));
  std::optional<base::json::ObjectReader> thinking = TRY(reader.Object("thinking"));
  if (thinking) catalog.Thinking = TRY(ThinkingCatalog::FromJSON(thinking->value()));
  std::optional<base::json::ObjectReader> tiers = TRY(reader.Object("service_tier"));
  if (tiers) catalog.ServiceTier = TRY(ServiceTierCatalog::FromJSON(tiers->value()));
  return catalog;
}

}  // namespace workercore
