// The model catalogues of the agents: claude's through the product's Python
// runtime, Codex's through `codex debug models`. Neither ever fails: a catalogue
// that cannot be read says why in its status and reason.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/context.h"
#include "workercore/model_catalog.h"

namespace nativeagent {

// The Python runtime's catalogue for `tool` (15 s). Anything but a run that
// succeeds and decodes into a catalogue with at least one model gives the
// "worker-model-catalog" error catalogue.
workercore::ModelCatalog ProbeWorkerModelCatalog(const base::Context& ctx, std::string_view tool);

// The selectable models of `codex debug models` (10 s), with their reasoning levels
// and service tiers; the program is the command's first element, else "codex".
workercore::ModelCatalog ProbeCodexModelCatalog(const base::Context& ctx,
                                                const std::vector<std::string>& command);

}  // namespace nativeagent
