// The tool catalogue as the server offers it: checked tool definitions in listing order and
// the pre-encoded `tools/list` answer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace mcpserve {

// One tool. The schemas are JSON texts; an empty outputSchema is left out of the listing.
struct ToolDefinition {
  std::string name;
  std::string description;
  std::string inputSchema;
  std::string outputSchema;
  bool operator==(const ToolDefinition&) const = default;
};

// The checked catalogue. Immutable once built, so copies share one list and any thread may
// read it.
class Registry {
 public:
  const std::vector<ToolDefinition>& Tools() const { return state_->tools; }
  // The definition whose name equals `name` exactly, or nullptr.
  const ToolDefinition* Lookup(std::string_view name) const;
  // The whole `tools/list` response frame for a request with the given raw id text (empty
  // means the request had none and "id" is null), line feed included.
  std::string ToolsListResponse(std::string_view rawID) const;

 private:
  struct State {
    std::vector<ToolDefinition> tools;
    std::string encodedTools;  // The compact "tools" list, built once.
  };
  friend base::Result<Registry> NewRegistry(std::vector<ToolDefinition> definitions);
  explicit Registry(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

// Checks the definitions (not empty, names present and unique, schemas valid JSON) and builds
// the registry in the given order. Fails with "mcpserve: ..." texts naming the first problem.
base::Result<Registry> NewRegistry(std::vector<ToolDefinition> definitions);

// A fresh list of the 21 tools in listing order.
std::vector<ToolDefinition> canonicalToolDefinitions();

// Where the server gets its catalogue from; called at construction and for every
// `tools/list` and `tools/call`. Replaceable so a bad catalogue can be exercised.
using RegistrySource = std::function<base::Result<Registry>()>;

// The registry of canonicalToolDefinitions, checked and encoded once per process.
base::Result<Registry> DefaultRegistry();

}  // namespace mcpserve
