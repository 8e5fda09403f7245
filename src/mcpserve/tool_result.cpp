// ToolResult and the text it is shown as.
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "mcpserve/handler.h"

namespace mcpserve {

ToolResult::ToolResult(Kind kind, std::string text, std::unique_ptr<nlohmann::json> value)
    : kind_(kind), text_(std::move(text)), value_(std::move(value)) {}
ToolResult::ToolResult(ToolResult&&) noexcept = default;
ToolResult& ToolResult::operator=(ToolResult&&) noexcept = default;
ToolResult::~ToolResult() = default;

ToolResult ToolResult::Null() { return ToolResult(Kind::Null, "", nullptr); }
ToolResult ToolResult::RawJSON(std::string json) {
  return ToolResult(Kind::RawJSON, std::move(json), nullptr);
}
ToolResult ToolResult::Text(std::string text) {
  return ToolResult(Kind::Text, std::move(text), nullptr);
}
ToolResult ToolResult::Value(nlohmann::json value) {
  return ToolResult(Kind::Value, "", std::make_unique<nlohmann::json>(std::move(value)));
}

namespace {

std::string withoutFinalNewline(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::string renderToolResult(const ToolResult& result) {
  switch (result.kind()) {
    case ToolResult::Kind::Null:
      return "null";
    case ToolResult::Kind::Text:
      return result.text();
    case ToolResult::Kind::RawJSON:
      if (!base::json::Parse(result.text())) return result.text();
      return withoutFinalNewline(base::json::Indent(result.text()));
    case ToolResult::Kind::Value:
      break;
  }
  if (result.value() == nullptr) return "null";
  std::string compact = base::json::Encode(*result.value(), {.EscapeHTML = false});
  return withoutFinalNewline(base::json::Indent(compact));
}

}  // namespace mcpserve
