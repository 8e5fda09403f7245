/*
 * Reads model catalogues from child processes run through runProbe, and turns every failure into a
 * catalogue with an error or unavailable status instead of a failed Result. The Python path hands
 * the runtime's JSON to ModelCatalog::FromJSON. The CLI path decodes the models list itself with
 * optionalText and optionalList, keeping listed, well-formed, distinct slugs along with their
 * reasoning levels and service tiers. A wrongly typed field anywhere makes the whole output
 * undecodable, while blank, hidden or repeated entries are only skipped.
 */
#include "nativeagent/model_probe.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/processes/spawn.h"
#include "base/text/strings.h"
#include "nativeagent/probe_runtime.h"

namespace nativeagent {
namespace {

constexpr auto kPythonCatalogDeadline = std::chrono::seconds(15);
constexpr auto kCodexCatalogDeadline = std::chrono::seconds(10);
// 2 << 20 is 2 MiB; output past it is counted in Cut, and both probes treat that output as
// unreadable.
constexpr std::size_t kCatalogOutputLimit = 2 << 20;

// Prints only the report entry for the tool given as argv[1], or an empty object when the report
// lacks it.
constexpr const char* kCatalogScript =
    "import json,sys; from quorbel.agent_models import worker_model_catalog_report; "
    "json.dump(worker_model_catalog_report(tool=sys.argv[1], "
    "interactive_probe=False).get(sys.argv[1], {}), sys.stdout)";

workercore::ModelCatalog failedCatalog(std::string status, std::string source,
                                       std::string fetchedAt, std::string reason) {
  workercore::ModelCatalog catalog;
  catalog.Status = std::move(status);
  catalog.Source = std::move(source);
  catalog.FetchedAt = std::move(fetchedAt);
  catalog.Reason = std::move(reason);
  catalog.Models = std::vector<std::string>{};
  return catalog;
}

workercore::ModelCatalog codexError(const std::string& fetchedAt, std::string reason) {
  return failedCatalog("error", "codex-debug-models", fetchedAt, std::move(reason));
}

// A text member, or "" when absent or null; nullopt when of another type.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A list member, or nullptr when absent or null; nullopt when of another type.
std::optional<const nlohmann::json*> optionalList(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_array()) return std::nullopt;
  return &*it;
}

// Accepts a non-empty slug that starts with an ASCII letter or digit and otherwise uses only those
// and ._:/+-; for example 'a1/b:c-2' passes, while '-a' and 'a b' do not.
bool selectableSlug(std::string_view slug) {
  auto alphanumeric = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (slug.empty() || !alphanumeric(slug.front())) return false;
  return std::all_of(slug.begin(), slug.end(), [&](char c) {
    return alphanumeric(c) || std::string_view("._:/+-").find(c) != std::string_view::npos;
  });
}

// The model's reasoning levels: texts, or objects with an "effort" text; trimmed,
// blanks and repeats left out.
std::optional<std::vector<std::string>> reasoningLevels(const nlohmann::json& model) {
  std::optional<const nlohmann::json*> list = optionalList(model, "supported_reasoning_levels");
  if (!list) return std::nullopt;
  std::vector<std::string> levels;
  // An absent or null list gives no levels; only a list of some other type fails the model.
  if (*list == nullptr) return levels;
  for (const nlohmann::json& element : **list) {
    const nlohmann::json* text = &element;
    if (element.is_object()) {
      auto effort = element.find("effort");
      // Objects without an effort key are skipped instead of failing, and so are non-text entries
      // below.
      if (effort == element.end()) continue;
      text = &*effort;
    }
    if (!text->is_string()) continue;
    std::string level(base::TrimSpace(text->get<std::string>()));
    // Levels are compared after trimming, so ' high ' and 'high' count once and the first position
    // is kept.
    if (level.empty() || std::find(levels.begin(), levels.end(), level) != levels.end()) continue;
    levels.push_back(std::move(level));
  }
  return levels;
}

std::optional<std::vector<workercore::ServiceTier>> serviceTiers(const nlohmann::json& model) {
  std::optional<const nlohmann::json*> list = optionalList(model, "service_tiers");
  if (!list) return std::nullopt;
  std::vector<workercore::ServiceTier> tiers;
  if (*list == nullptr) return tiers;
  for (const nlohmann::json& element : **list) {
    if (element.is_null()) continue;
    // Unlike reasoning levels, a tier that is neither null nor an object fails the whole output.
    if (!element.is_object()) return std::nullopt;
    std::optional<std::string> id = optionalText(element, "id");
    std::optional<std::string> name = optionalText(element, "name");
    std::optional<std::string> description = optionalText(element, "description");
    if (!id || !name || !description) return std::nullopt;
    // A blank id drops the tier; blank names and descriptions are kept.
    if (base::TrimSpace(*id).empty()) continue;
    tiers.push_back({std::string(base::TrimSpace(*id)), std::string(base::TrimSpace(*name)),
                     std::string(base::TrimSpace(*description))});
  }
  return tiers;
}

// The catalogue of `codex debug models` output; nullopt when it does not decode.
std::optional<workercore::ModelCatalog> codexCatalog(std::string_view output,
                                                     const std::string& fetchedAt) {
  base::Result<nlohmann::json> parsed = base::json::Parse(output);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<const nlohmann::json*> models = optionalList(*parsed, "models");
  if (!models) return std::nullopt;
  workercore::ModelCatalog catalog;
  catalog.Status = "ok";
  catalog.Source = "codex-debug-models";
  catalog.FetchedAt = fetchedAt;
  catalog.Models = std::vector<std::string>{};
  // An absent or null list decodes to no models, which the caller reports as having none
  // selectable.
  if (*models == nullptr) return catalog;
  for (const nlohmann::json& model : **models) {
    if (model.is_null()) continue;
    // One non-object entry discards every model gathered so far.
    if (!model.is_object()) return std::nullopt;
    std::optional<std::string> slugText = optionalText(model, "slug");
    std::optional<std::string> visibility = optionalText(model, "visibility");
    std::optional<std::vector<std::string>> levels = reasoningLevels(model);
    std::optional<std::vector<workercore::ServiceTier>> tiers = serviceTiers(model);
    // Field types are checked before the visibility and slug filters, so a hidden model with a
    // malformed field still fails decoding.
    if (!slugText || !visibility || !levels || !tiers) return std::nullopt;
    std::string slug(base::TrimSpace(*slugText));
    // A missing or null visibility counts as listed; any value other than list hides the model.
    if (!visibility->empty() && *visibility != "list") continue;
    if (!selectableSlug(slug)) continue;
    // The first entry for a slug wins; the levels and tiers of a later duplicate are ignored.
    if (std::find(catalog.Models->begin(), catalog.Models->end(), slug) != catalog.Models->end())
      continue;
    catalog.Models->push_back(slug);
    // Only models with at least one level or tier get a map entry, so an empty map below means
    // that no kept model advertised any.
    if (!levels->empty()) catalog.Thinking.Levels[slug] = std::move(*levels);
    if (!tiers->empty()) catalog.ServiceTier.Tiers[slug] = std::move(*tiers);
  }
  return catalog;
}

}  // namespace

workercore::ModelCatalog ProbeWorkerModelCatalog(const base::Context& ctx, std::string_view tool) {
  base::exec::Command command;
  command.Argv = {pythonInterpreter(), "-I", "-c", kCatalogScript, std::string(tool)};
  command.OutputLimit = kCatalogOutputLimit;
  base::Result<base::exec::Output> out = runProbe(ctx, command, kPythonCatalogDeadline);
  // Only an exit of 0 with no truncated output is decoded; everything else, timeouts included,
  // falls through to the error catalogue.
  if (out && out->ExitCode == 0 && out->Cut == 0) {
    base::Result<nlohmann::json> parsed = base::json::Parse(out->Stdout);
    if (parsed) {
      base::Result<workercore::ModelCatalog> catalog = workercore::ModelCatalog::FromJSON(*parsed);
      if (catalog && catalog->Models && !catalog->Models->empty()) return *catalog;
    }
  }
  return failedCatalog("error", "worker-model-catalog", probeTimestamp(),
                       "model catalog could not be read");
}

workercore::ModelCatalog ProbeCodexModelCatalog(const base::Context& ctx,
                                                const std::vector<std::string>& command) {
  // Taken before the run, so every catalogue returned carries the probe's start time.
  std::string fetchedAt = probeTimestamp();
  // A blank or missing first element falls back to the default program name.
  std::string program(command.empty() ? "" : base::TrimSpace(command.front()));
  if (program.empty()) program = "codex";
  base::exec::Command run;
  run.Argv = {program, "debug", "models"};
  // Output past the limit is counted in Cut, which makes the catalogue unreadable.
  run.OutputLimit = kCatalogOutputLimit;
  base::Result<base::exec::Output> out = runProbe(ctx, run, kCodexCatalogDeadline);
  // runProbe returns the context's own error when the deadline or ctx ended the run, so that case
  // is tested before other causes.
  if (!out && (base::Is(out.error(), base::ErrDeadlineExceeded) ||
               base::Is(out.error(), base::ErrCanceled))) {
    return codexError(fetchedAt, "codex model catalog timed out");
  }
  if (!out && base::Is(out.error(), base::ErrProgramNotFound)) {
    return failedCatalog("unavailable", "not-installed", fetchedAt, "codex is not installed");
  }
  if (!out) return codexError(fetchedAt, "codex model catalog could not start");
  if (out->ExitCode != 0 || out->Cut > 0) {
    return codexError(fetchedAt, "codex model catalog could not be read");
  }
  std::optional<workercore::ModelCatalog> catalog = codexCatalog(out->Stdout, fetchedAt);
  if (!catalog) return codexError(fetchedAt, "codex model catalog returned invalid JSON");
  // codexCatalog sets Models on every catalogue it returns, so the dereference holds.
  if (catalog->Models->empty()) return codexError(fetchedAt, "codex returned no selectable models");
  // Each capability is supported when at least one kept model advertised it, and gets a reason
  // only when none did.
  catalog->Thinking.Status = catalog->Thinking.Levels.empty() ? "unsupported" : "supported";
  if (catalog->Thinking.Levels.empty()) {
    catalog->Thinking.Reason = "codex did not advertise reasoning levels";
  }
  catalog->ServiceTier.Status = catalog->ServiceTier.Tiers.empty() ? "unsupported" : "supported";
  if (catalog->ServiceTier.Tiers.empty()) {
    catalog->ServiceTier.Reason = "codex did not advertise service tiers";
  }
  return *catalog;
}

}  // namespace nativeagent
