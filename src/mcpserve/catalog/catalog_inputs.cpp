#include "mcpserve/catalog/catalog_inputs.h"

#include <iterator>
#include <optional>

#include "base/json/reader.h"
#include "base/json/reencode.h"
#include "base/json/sorted_members.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "mcpserve/protocol/peer_json.h"

namespace mcpserve {
namespace {

// The text of the last "inputs" member of the arguments; nullopt when there is none.
base::Result<std::optional<std::string_view>> inputsText(std::string_view argumentsText) {
  std::string_view trimmed = base::TrimSpace(argumentsText);
  if (trimmed.empty() || trimmed == "null") return std::nullopt;
  return lastMember(trimmed, "inputs");
}

}  // namespace

base::Result<CatalogInputs> readCatalogInputs(std::string_view argumentsText,
                                              const std::function<bool(std::string_view)>& keep) {
  CatalogInputs inputs;
  std::optional<std::string_view> text = TRY(inputsText(argumentsText));
  if (!text || !text->starts_with('{')) return inputs;
  inputs.kept = TRY(base::json::SortedMembers::Of(*text));
  TRY(inputs.kept.Retain([&](std::string_view name, std::string_view raw) -> base::Result<bool> {
    if (keep(name)) return true;
    auto value = base::json::Parse(raw, kPeerJSON);
    // The text was checked, so only a number beyond a double's range can be refused here.
    if (!value) return base::Fail(base::Errorf("input %s: %w", name, value.error()));
    inputs.built[std::string(name)] = std::move(*value);
    return false;
  }));
  return inputs;
}

base::Result<std::string> encodeCatalogInputs(const CatalogInputs& inputs) {
  base::json::Writer writer;
  writer.BeginObject();
  const auto& built = inputs.built.get_ref<const nlohmann::json::object_t&>();
  auto next = built.begin();
  // Both are in ascending order of names: merged, the body's members are too.
  for (std::size_t i = 0; i < inputs.kept.size(); ++i) {
    std::string_view name = inputs.kept.name(i);
    for (; next != built.end() && next->first <= name; ++next)
      writer.Key(next->first).Value(next->second);
    if (next != built.begin() && std::prev(next)->first == name) continue;  // Replaced.
    writer.Key(name);
    TRY(base::json::WriteParsed(writer, inputs.kept.value(i)));
  }
  for (; next != built.end(); ++next) writer.Key(next->first).Value(next->second);
  writer.EndObject();
  return writer.Take();
}

}  // namespace mcpserve
