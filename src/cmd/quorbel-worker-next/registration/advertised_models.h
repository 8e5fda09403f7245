// The models the worker advertises per agent tool, with the catalogues that go with
// them: from the environment, replaced by a live probe's answer where one is "ok".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/text/time.h"
#include "workercore/model_catalog.h"

namespace cmd {

using ModelLists = std::map<std::string, std::vector<std::string>>;
using ModelCatalogs = std::map<std::string, workercore::ModelCatalog>;

// The seven tools "claude", "codex", "cursor-agent", "copilot", "devin", "grok" and
// "opencode", each with the comma-separated models of its variable (pieces trimmed,
// empty ones dropped): codex defaults to QUORBEL_CODEX_MODEL, else "gpt-5.6-codex";
// grok to "grok-4.5"; the others to none.
ModelLists advertisedModels();

// One catalogue per tool, all fetched at `now` (whole seconds): "fallback" with a copy
// of the models for a tool that has some, "unknown" with no list for one that has
// none.
ModelCatalogs advertisedModelCatalogs(const ModelLists& models, base::Time now);

// A live catalogue of `tool` replaces its models and catalogue when its status is
// exactly "ok"; any other answer changes nothing.
void adoptLiveCatalog(const std::string& tool, const workercore::ModelCatalog& live,
                      ModelLists& models, ModelCatalogs& catalogs);

}  // namespace cmd
