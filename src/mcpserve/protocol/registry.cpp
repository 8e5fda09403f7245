// Checking the catalogue and pre-encoding its listing.
#include "mcpserve/protocol/registry.h"

#include <set>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "mcpserve/protocol/compact_json.h"

namespace mcpserve {
namespace {

// Checks each definition in index order and returns the first problem found, or a null error when
// every one passes.
base::Error checkDefinitions(const std::vector<ToolDefinition>& definitions) {
  if (definitions.empty()) return base::New("mcpserve: registry is empty");
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    const ToolDefinition& tool = definitions[i];
    if (tool.name.empty()) return base::Errorf("mcpserve: empty tool name at index %d", i);
    // insert reports false when the name is already in the set, so of two equal names the later
    // one is named in the error.
    if (!seen.insert(tool.name).second)
      return base::Errorf("mcpserve: duplicate tool %q", tool.name);
    if (!base::json::Valid(tool.inputSchema))
      return base::Errorf("mcpserve: invalid input schema for %q", tool.name);
    if (!tool.outputSchema.empty() && !base::json::Valid(tool.outputSchema))
      return base::Errorf("mcpserve: invalid output schema for %q", tool.name);
  }
  // A null error means success; NewRegistry tests the result as a boolean.
  return nullptr;
}

// The "tools" list; schemas are embedded as JSON values, compacted so the frame stays one line.
std::string encodeTools(const std::vector<ToolDefinition>& definitions) {
  base::json::Writer writer;
  writer.BeginArray();
  for (const ToolDefinition& tool : definitions) {
    writer.BeginObject().Key("name").String(tool.name);
    writer.Key("description").String(tool.description);
    writer.Key("inputSchema").Raw(CompactJSON(tool.inputSchema));
    if (!tool.outputSchema.empty()) writer.Key("outputSchema").Raw(CompactJSON(tool.outputSchema));
    writer.EndObject();
  }
  writer.EndArray();
  return writer.Take();
}

}  // namespace

// A linear scan in listing order with an exact byte comparison; names are unique after
// checkDefinitions, so the first match is the only one.
const ToolDefinition* Registry::Lookup(std::string_view name) const {
  for (const ToolDefinition& tool : state_->tools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

std::string Registry::ToolsListResponse(std::string_view rawID) const {
  std::string frame = R"({"jsonrpc":"2.0","id":)";
  // The raw id is spliced in unchanged, so it must already be JSON text.
  frame.append(rawID.empty() ? "null" : rawID);
  frame.append(R"(,"result":{"tools":)").append(state_->encodedTools).append("}}\n");
  return frame;
}

base::Result<Registry> NewRegistry(std::vector<ToolDefinition> definitions) {
  if (base::Error err = checkDefinitions(definitions)) return base::Fail(err);
  auto state = std::make_shared<Registry::State>();
  // Encoding must come before the move, which would leave definitions in an unspecified state.
  state->encodedTools = encodeTools(definitions);
  state->tools = std::move(definitions);
  return Registry(std::move(state));
}

base::Result<Registry> DefaultRegistry() {
  // A function-local static, built once; a failure is kept too, so every call returns the same
  // error.
  static const base::Result<Registry> registry = NewRegistry(canonicalToolDefinitions());
  return registry;
}

}  // namespace mcpserve
