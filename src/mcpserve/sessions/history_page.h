// What session_history takes from one page of the session's log: the events an agent may
// see, each as a short text block, and the page's coverage and warnings folded into what
// earlier pages said.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mcpserve {

// The page's "events" that are objects, in order, without those of the "inline_review"
// stream (review-internal). Pointers into `page`.
std::vector<const nlohmann::json*> keptEvents(const nlohmann::json& page);

// "[event <seq> | <source> | <kind>]\n" and the event's text (or its payload as Python
// prints it), ending in one line feed. The source is "run:<work_run_id>", else
// "stream:<stream_kind>" ("stream:legacy" without one); the kind is "event_type", else
// "output".
std::string historyEventText(const nlohmann::json& event);

// Folds a page's "coverage" (ignored unless an object) into `coverage`: new "sources"
// appended, "complete" only while every page says true, "partial" once any page says
// true, "details" members copied over.
void mergeCoverage(nlohmann::json& coverage, const nlohmann::json& pageCoverage);

// Appends each member of `values` (when a list) that `list` does not yet contain.
void appendDistinct(nlohmann::json& list, const nlohmann::json& values);

// Whether a member of `list` prints as `value` does in its default text form (texts as
// themselves, numbers in their shortest form, lists and objects member by member).
bool containsAny(const nlohmann::json& list, const nlohmann::json& value);

}  // namespace mcpserve
