/*
 * Renders one page of the session log for session_history: visible events become headed text
 * blocks, and the page's coverage and warnings are folded in place into totals the caller carries
 * across pages. Duplicates are detected by text form through containsAny.
 */
#include "mcpserve/sessions/history_page.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "mcpserve/backend/tool_arguments.h"
#include "mcpserve/backend/value_text.h"

namespace mcpserve {
namespace {

// A non-empty work_run_id wins over stream_kind, so an event carrying both is labelled by its run.
std::string eventSource(const nlohmann::json& event) {
  std::string run = textMember(event, "work_run_id");
  if (!run.empty()) return "run:" + run;
  std::string stream = textMember(event, "stream_kind");
  return "stream:" + (stream.empty() ? std::string("legacy") : stream);
}

// Non-empty text wins over any payload; an absent or null payload gives an empty body.
std::string eventBody(const nlohmann::json& event) {
  std::string text = textMember(event, "text");
  if (!text.empty()) return text;
  const nlohmann::json* payload = findMember(event, "payload");
  if (payload == nullptr || payload->is_null()) return "";
  return pythonString(*payload);
}

}  // namespace

std::vector<const nlohmann::json*> keptEvents(const nlohmann::json& page) {
  std::vector<const nlohmann::json*> kept;
  const nlohmann::json* events = findMember(page, "events");
  if (events == nullptr || !events->is_array()) return kept;
  for (const nlohmann::json& event : *events) {
    if (event.is_object() && textMember(event, "stream_kind") != "inline_review")
      kept.push_back(&event);
  }
  return kept;
}

std::string historyEventText(const nlohmann::json& event) {
  std::string kind = textMember(event, "event_type");
  const nlohmann::json* sequence = findMember(event, "session_seq");
  std::string block =
      base::Sprintf("[event %d | %s | %s]\n", sequence == nullptr ? 0 : truncatedInt(*sequence, 0),
                    eventSource(event), kind.empty() ? "output" : kind);
  std::string body = eventBody(event);
  block += body;
  // An empty body still gets a line feed, e.g. no text and a null payload gives "[event 3 |
  // stream:legacy | output]\n\n", a blank line after the header.
  if (!body.ends_with('\n')) block += '\n';
  return block;
}

void mergeCoverage(nlohmann::json& coverage, const nlohmann::json& pageCoverage) {
  if (!pageCoverage.is_object()) return;
  const nlohmann::json* sources = findMember(pageCoverage, "sources");
  if (sources != nullptr) appendDistinct(coverage["sources"], *sources);
  auto flag = [&](const char* key) {
    const nlohmann::json* value = findMember(pageCoverage, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
  };
  // Once complete is false or partial is true, it stays so: pages saying true, true, then nothing
  // leave complete false.
  if (coverage["complete"] != false) coverage["complete"] = flag("complete");
  if (coverage["partial"] != true) coverage["partial"] = flag("partial");
  const nlohmann::json* details = findMember(pageCoverage, "details");
  if (details == nullptr || !details->is_object() || details->empty()) return;
  nlohmann::json& merged = coverage["details"];
  if (!merged.is_object()) merged = nlohmann::json::object();
  // Later pages overwrite detail members of the same name.
  for (const auto& [name, value] : details->items()) merged[name] = value;
}

void appendDistinct(nlohmann::json& list, const nlohmann::json& values) {
  if (!values.is_array()) return;
  if (!list.is_array()) list = nlohmann::json::array();
  for (const nlohmann::json& value : values)
    if (!containsAny(list, value)) list.push_back(value);
}

bool containsAny(const nlohmann::json& list, const nlohmann::json& value) {
  std::string wanted = defaultText(value);
  return std::any_of(list.begin(), list.end(),
                     [&](const nlohmann::json& member) { return defaultText(member) == wanted; });
}

}  // namespace mcpserve
