/*
 * Pins ModelCatalog's JSON form. ToJSON is compared with golden strings for a zero, an empty-list
 * and a full catalog, and FromJSON must round-trip, refuse mistyped members, and read null and
 * unknown members leniently.
 */
#include "workercore/model_catalog.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"

namespace workercore {
namespace {

// Fills every field, with & in a description to pin escaping and a model with an empty level list
// to show that it stays as [].
ModelCatalog fullCatalog() {
  ModelCatalog catalog;
  catalog.Status = "ok";
  catalog.Source = "codex-debug-models";
  catalog.FetchedAt = "2026-01-02T03:04:05Z";
  catalog.Reason = "partial";
  catalog.Models = std::vector<std::string>{"gpt-5", "gpt-5-mini"};
  catalog.Thinking.Status = "ok";
  catalog.Thinking.Levels = {{"gpt-5", {"low", "high"}}, {"a-model", {}}};
  catalog.ServiceTier.Reason = "none offered";
  catalog.ServiceTier.Tiers = {{"gpt-5", {{"flex", "Flex", "Slower & cheaper"}}}};
  return catalog;
}

struct GoldenCase {
  const char* name;
  ModelCatalog catalog;
  const char* want;
};

TEST(ModelCatalogEncodeTest, Golden) {
  ModelCatalog emptyModels;
  emptyModels.Status = "error";
  emptyModels.Source = "worker-model-catalog";
  emptyModels.Models.emplace();
  // An unset model list is null while a present empty one is [], and thinking and service_tier are
  // always objects. fetched_at and reason are left out when empty, and level keys come out sorted.
  const GoldenCase cases[] = {
      {"ZeroValue", ModelCatalog(),
       R"({"status":"","source":"","models":null,"thinking":{},"service_tier":{}})"},
      {"EmptyModelList", emptyModels,
       R"({"status":"error","source":"worker-model-catalog","models":[],"thinking":{},)"
       R"("service_tier":{}})"},
      {"Full", fullCatalog(),
       R"({"status":"ok","source":"codex-debug-models","fetched_at":"2026-01-02T03:04:05Z",)"
       R"("reason":"partial","models":["gpt-5","gpt-5-mini"],"thinking":{"status":"ok",)"
       R"("levels":{"a-model":[],"gpt-5":["low","high"]}},"service_tier":{"reason":"none offered",)"
       R"("tiers":{"gpt-5":[{"id":"flex","name":"Flex","description":"Slower \u0026 cheaper"}]}}})"},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.catalog.ToJSON(), c.want);
  }
}

TEST(ModelCatalogDecodeTest, RoundTrips) {
  nlohmann::json value = *base::json::Parse(fullCatalog().ToJSON());
  base::Result<ModelCatalog> decoded = ModelCatalog::FromJSON(value);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, fullCatalog());
}

TEST(ModelCatalogDecodeTest, RefusesMembersOfTheWrongType) {
  // Each case puts a wrong type at a different depth, down to an id inside a tier, and a top-level
  // string is refused as well.
  const char* cases[] = {
      R"({"models":"gpt"})",
      R"({"thinking":[]})",
      R"({"thinking":{"levels":{"m":"low"}}})",
      R"({"service_tier":{"tiers":{"m":[{"id":1}]}}})",
      R"("catalog")",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    nlohmann::json value = *base::json::Parse(json);
    EXPECT_FALSE(ModelCatalog::FromJSON(value).has_value());
  }
}

TEST(ModelCatalogDecodeTest, IgnoresUnknownMembersAndReadsNullAsAbsent) {
  // The unknown member is skipped, and the null models and thinking decode as unset, so the result
  // equals a default catalog with only the status.
  nlohmann::json value =
      *base::json::Parse(R"({"status":"ok","extra":1,"models":null,"thinking":null})");
  base::Result<ModelCatalog> decoded = ModelCatalog::FromJSON(value);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ModelCatalog want;
  want.Status = "ok";
  EXPECT_EQ(*decoded, want);
}

}  // namespace
}  // namespace workercore
