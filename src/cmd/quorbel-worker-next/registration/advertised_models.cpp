/*
 * Builds each tool's model list from environment variables and turns the lists into catalogues.
 * adoptLiveCatalog then lets a probe's "ok" answer overwrite both maps for one tool. Catalogues
 * are keyed by the same tool names as the lists, so calling advertisedModelCatalogs on
 * advertisedModels gives one catalogue per tool.
 */
#include "cmd/quorbel-worker-next/registration/advertised_models.h"

#include <string_view>

#include "base/text/strings.h"
#include "cmd/quorbel-worker-next/config/environment.h"

namespace cmd {
namespace {

// Pieces are trimmed and empty ones skipped, so " a, ,b," gives {"a", "b"} and empty text gives an
// empty list.
std::vector<std::string> splitModels(std::string_view text) {
  std::vector<std::string> models;
  for (;;) {
    std::size_t comma = text.find(',');
    std::string_view piece = base::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) models.emplace_back(piece);
    if (comma == std::string_view::npos) return models;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

ModelLists advertisedModels() {
  // The plural variable wins over the singular one, which wins over the built-in default.
  std::string codex = env("QUORBEL_CODEX_MODELS", env("QUORBEL_CODEX_MODEL", "gpt-5.6-codex"));
  return {
      {"claude", splitModels(exactEnv("QUORBEL_CLAUDE_MODELS"))},
      {"codex", splitModels(codex)},
      {"cursor-agent", splitModels(exactEnv("QUORBEL_CURSOR_MODELS"))},
      {"copilot", splitModels(exactEnv("QUORBEL_COPILOT_MODELS"))},
      {"devin", splitModels(exactEnv("QUORBEL_DEVIN_MODELS"))},
      {"grok", splitModels(env("QUORBEL_GROK_MODELS", "grok-4.5"))},
      {"opencode", splitModels(exactEnv("QUORBEL_OPENCODE_MODELS"))},
  };
}

ModelCatalogs advertisedModelCatalogs(const ModelLists& models, base::Time now) {
  std::string fetchedAt = base::FormatRFC3339(now);
  ModelCatalogs catalogs;
  for (const auto& [tool, list] : models) {
    workercore::ModelCatalog catalog;
    catalog.Source = "go-worker-registration";
    catalog.FetchedAt = fetchedAt;
    // An empty list gets status "unknown" and leaves Models unset.
    if (list.empty()) {
      catalog.Status = "unknown";
      catalog.Reason = "the agent did not expose a model catalog";
    } else {
      catalog.Status = "fallback";
      catalog.Reason = "models configured by the Worker";
      catalog.Models = list;
    }
    catalogs[tool] = std::move(catalog);
  }
  return catalogs;
}

void adoptLiveCatalog(const std::string& tool, const workercore::ModelCatalog& live,
                      ModelLists& models, ModelCatalogs& catalogs) {
  if (live.Status != "ok") return;
  // An "ok" catalogue without models clears the tool's list rather than keeping the old one.
  models[tool] = live.Models.value_or(std::vector<std::string>{});
  catalogs[tool] = live;
}

}  // namespace cmd
