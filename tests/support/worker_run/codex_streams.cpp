/*
 * Builds the scripts that drive a fake codex app-server and reads its log back. StreamingCodex
 * answers thread/start and turn/start, then streams CodexToolItem lines until a count, an
 * interrupt or the interrupt's confirmation ends them.
 */
#include "support/worker_run/codex_streams.h"

#include <cstdint>
#include <set>
#include <utility>

namespace workerrun {
namespace {

using nlohmann::json;

json respond(json result) { return {{"respond", {{"result", std::move(result)}}}}; }

}  // namespace

json CodexToolItem(json id) {
  return {{"method", "item/started"},
          {"params",
           {{"threadId", "t1"},
            {"turnId", "u1"},
            {"item", {{"type", "commandExecution"}, {"id", std::move(id)}, {"command", "ls"}}}}}};
}

json StreamingCodex(const CodexStream& stream) {
  // "c{{seq}}" is the id template that the items c1, c2, ... come from; the Ready FIFO is written
  // after NotifyAfter items.
  json items = {{"send", CodexToolItem("c{{seq}}")},
                {"every_ms", stream.EveryMS},
                {"notify_after", stream.NotifyAfter},
                {"notify", stream.Ready}};
  if (stream.Count > 0) items["count"] = stream.Count;
  json completed = {
      {"method", "turn/completed"},
      {"params", {{"threadId", "t1"}, {"turn", {{"id", "u1"}, {"status", "interrupted"}}}}}};
  json interrupt = json::array();
  if (stream.ConfirmAfterMS > 0) {
    // Answers at once, then streams for ConfirmAfterMS - QuietBeforeConfirmMS and goes quiet: with
    // 500 and 200, streaming stops 300 ms after the answer, and "last" and the completion follow
    // 200 ms later.
    interrupt = {respond(json::object()),
                 {{"delay_ms", stream.ConfirmAfterMS - stream.QuietBeforeConfirmMS}},
                 {{"end_streams", true}},
                 {{"delay_ms", stream.QuietBeforeConfirmMS}},
                 {{"send", CodexToolItem("last")}},
                 {{"send", std::move(completed)}}};
  } else {
    // Without a confirmation delay, turn/interrupt ends the stream, and the last item goes out
    // before the answer.
    items["until"] = "turn/interrupt";
    interrupt = {{{"send", CodexToolItem("last")}},
                 respond(json::object()),
                 {{"send", std::move(completed)}}};
  }
  json methods = json::object();
  methods["thread/start"] = json::array({json::array({respond({{"thread", {{"id", "t1"}}}})})});
  methods["turn/start"] = json::array(
      {json::array({respond({{"turn", {{"id", "u1"}}}}), json{{"stream", std::move(items)}}})});
  methods["turn/interrupt"] = json::array({std::move(interrupt)});
  return {{"methods", std::move(methods)}};
}

// Searches depth first: an object's own string tool_call_id wins, else the first one found among
// its members or elements in order; a tool_call_id that is not a string is searched into.
std::string ToolCallID(const json& value) {
  if (value.is_object()) {
    auto id = value.find("tool_call_id");
    if (id != value.end() && id->is_string()) return id->get<std::string>();
  }
  if (!value.is_structured()) return {};
  for (const json& inner : value) {
    std::string found = ToolCallID(inner);
    if (!found.empty()) return found;
  }
  return {};
}

std::vector<std::string> EmittedToolItemIDs(const std::vector<json>& log) {
  std::set<std::int64_t> sent;
  for (const json& record : log)
    if (record.contains("sent")) sent.insert(record.value("sent", std::int64_t{0}));
  std::vector<std::string> ids;
  for (const json& record : log) {
    // Only outputs whose emission number some "sent" record confirms are counted; a record without
    // an emission reads as -1.
    if (!record.contains("output") || !sent.contains(record.value("emission", std::int64_t{-1})))
      continue;
    json line = json::parse(record.value("output", ""), nullptr, false);
    if (!line.is_object() || line.value("method", "") != "item/started") continue;
    // The non-const operator[] makes absent members null rather than throwing, so an item without
    // an id is skipped.
    const json id = line["params"]["item"]["id"];
    if (id.is_string()) ids.push_back(id.get<std::string>());
  }
  return ids;
}

}  // namespace workerrun
