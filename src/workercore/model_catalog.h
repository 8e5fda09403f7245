// The models an agent tool offers and what each supports: reasoning depths and
// service tiers. Advertised at registration and filled by the catalogue probes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base::json {
class Writer;
}

namespace workercore {

struct ServiceTier {
  std::string ID;           // "id"
  std::string Name;         // "name"
  std::string Description;  // "description"

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<ServiceTier> FromJSON(const nlohmann::json& value);
  bool operator==(const ServiceTier&) const = default;
};

// Every member is omitted when empty; all empty is written {}.
struct ThinkingCatalog {
  std::string Status;                                      // "status"
  std::string Reason;                                      // "reason"
  std::map<std::string, std::vector<std::string>> Levels;  // "levels": model -> depths

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<ThinkingCatalog> FromJSON(const nlohmann::json& value);
  bool operator==(const ThinkingCatalog&) const = default;
};

// Every member is omitted when empty; all empty is written {}.
struct ServiceTierCatalog {
  std::string Status;                                     // "status"
  std::string Reason;                                     // "reason"
  std::map<std::string, std::vector<ServiceTier>> Tiers;  // "tiers": model -> tiers

  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<ServiceTierCatalog> FromJSON(const nlohmann::json& value);
  bool operator==(const ServiceTierCatalog&) const = default;
};

struct ModelCatalog {
  std::string Status;     // "status": as its builder states it ("ok", "error", ...)
  std::string Source;     // "source"
  std::string FetchedAt;  // "fetched_at", omitted when empty
  std::string Reason;     // "reason", omitted when empty
  // "models": absent is written null, an empty list [].
  std::optional<std::vector<std::string>> Models;
  ThinkingCatalog Thinking;        // "thinking": always an object
  ServiceTierCatalog ServiceTier;  // "service_tier": always an object

  void WriteJSON(base::json::Writer& writer) const;
  std::string ToJSON() const;
  // Unknown members ignored, null reads as absent; a member of the wrong type fails.
  static base::Result<ModelCatalog> FromJSON(const nlohmann::json& value);
  bool operator==(const ModelCatalog&) const = default;
};

}  // namespace workercore
