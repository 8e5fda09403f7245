// ToolResult and the text it is shown as.
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json/indent.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "mcpserve/protocol/handler.h"

namespace mcpserve {

// The factories below pick the kind. They fill only the text or only the value, and the value sits
// behind a unique_ptr that only the Value kinds set.
ToolResult::ToolResult(Kind kind, std::string text, std::unique_ptr<nlohmann::json> value)
    : kind_(kind), text_(std::move(text)), value_(std::move(value)) {}
ToolResult::ToolResult(ToolResult&&) noexcept = default;
ToolResult& ToolResult::operator=(ToolResult&&) noexcept = default;
ToolResult::~ToolResult() = default;

// Null has neither text nor value; renderToolResult writes it as the literal null.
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
// The same as Value with reportsFailure_ set; renderToolResult never reads the flag, so the
// rendered text is identical to a plain Value.
ToolResult ToolResult::FailureReport(nlohmann::json value) {
  ToolResult result = Value(std::move(value));
  result.reportsFailure_ = true;
  return result;
}

// Kept as a sentinel so callers can match this failure with base::Is, whatever path produced it.
const base::Error errAnswerTooLong =
    base::Sentinel(base::Sprintf("tool answer exceeds the %d-byte limit", kMaxAnswerBytes));

namespace {

// Compared in bytes, and the limit is inclusive: text of exactly kMaxAnswerBytes passes.
base::Result<std::string> withinLimit(std::string text) {
  if (text.size() > kMaxAnswerBytes) return base::Fail(errAnswerTooLong);
  return text;
}

// The indented text without its final line feed; the line feed counts against the limit
// only as the indentation goes.
base::Result<std::string> indented(std::string_view compact) {
  // Indent is allowed one byte past the limit so a result that fits only once its trailing line
  // feed is dropped still comes back. With a limit of 10, an indented 10 bytes plus "\n" is 11,
  // Indent returns it, the pop leaves 10, and withinLimit accepts it.
  std::optional<std::string> text = base::json::Indent(compact, kMaxAnswerBytes + 1);
  if (!text) return base::Fail(errAnswerTooLong);
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return withinLimit(std::move(*text));
}

}  // namespace

base::Result<std::string> renderToolResult(const ToolResult& result) {
  switch (result.kind()) {
    case ToolResult::Kind::Null:
      return std::string("null");
    case ToolResult::Kind::Text:
      return withinLimit(result.text());
    case ToolResult::Kind::RawJSON:
      // Text that is not valid JSON is passed on as plain text under the same limit. Allowing huge
      // numbers keeps a document with very large numerals on the indenting path.
      if (!base::json::Valid(result.text(), base::json::HugeNumbers::Allowed))
        return withinLimit(result.text());
      return indented(result.text());
    case ToolResult::Kind::Value:
      break;
  }
  // A Value whose pointer is empty renders the same as Null.
  if (result.value() == nullptr) return std::string("null");
  // HTML escaping is off, so characters such as <, > and & stay literal in the answer.
  return indented(base::json::Encode(*result.value(), {.EscapeHTML = false}));
}

}  // namespace mcpserve
