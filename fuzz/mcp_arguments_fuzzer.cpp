// A `tools/call`'s arguments, valid JSON as the frame's check leaves them, against each
// tool's input schema, then built and read as the handlers build and read them. The first byte
// picks the tool; the rest is the arguments text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "mcpserve/backend/backend.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/protocol/registry.h"
#include "mcpserve/protocol/validate_arguments.h"

namespace fuzz {
namespace {

// The object a handler gets holds exactly the members it names, as the whole text parsed
// gives them: all of them, or every other one.
void buildAsHandlers(std::string_view arguments, const nlohmann::json& parsed) {
  std::vector<std::string> names;
  for (const auto& [key, value] : parsed.items()) names.push_back(key);
  std::vector<std::string_view> all(names.begin(), names.end());
  std::vector<std::string_view> some;
  for (std::size_t i = 0; i < all.size(); i += 2) some.push_back(all[i]);
  for (const std::vector<std::string_view>* members : {&all, &some}) {
    base::Result<nlohmann::json> built = mcpserve::objectArguments(arguments, *members);
    if (!built) std::abort();
    nlohmann::json want = nlohmann::json::object();
    for (std::string_view name : *members) want[name] = parsed[name];
    if (*built != want) std::abort();
  }
}

// What a handler does with arguments that passed the check: every member read each way.
void readAsHandlers(std::string_view arguments) {
  base::Result<nlohmann::json> parsed = base::json::Parse(arguments);
  if (!parsed) {
    // The frame's check allows what the parser refuses only for numbers beyond a double's
    // range; members that hold them, left unread, never fail the call.
    if (base::json::Valid(arguments)) std::abort();
    if (!mcpserve::objectArguments(arguments, {})) std::abort();
    return;
  }
  buildAsHandlers(arguments, *parsed);
  for (const auto& [key, value] : parsed->items()) {
    (void)mcpserve::stringValue(*parsed, key);
    (void)mcpserve::textMember(*parsed, key);
    (void)mcpserve::intValue(*parsed, key, -1);
    (void)mcpserve::truncatedInt(value, -1);
    (void)mcpserve::boolValue(*parsed, key, false);
    (void)mcpserve::listMember(*parsed, key);
    (void)mcpserve::memberOrNull(*parsed, key);
  }
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<mcpserve::ToolDefinition> tools = mcpserve::canonicalToolDefinitions();
  if (size == 0) return 0;
  const mcpserve::ToolDefinition& tool = tools[data[0] % tools.size()];
  std::string_view arguments(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The server checks a frame's JSON once, as it reads the frame, before the arguments
  // are split out of it and checked against the tool's schema.
  if (!base::json::Valid(arguments, base::json::HugeNumbers::Allowed)) return 0;
  if (mcpserve::validateToolArguments(tool, arguments)) return 0;
  fuzz::readAsHandlers(arguments);
  return 0;
}
