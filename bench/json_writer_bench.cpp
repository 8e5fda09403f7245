// The JSON writer against nlohmann's dump() on a batch of 128 session events, the
// payload the worker sends most. Prints the writer's time as a ratio of dump()'s.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "bench_ratio.h"

namespace {

struct Event {
  std::string EventAt;
  std::string Actor;
  std::string Type;
  std::string Text;
  std::string ToolName;
  std::string Status;
  nlohmann::json Payload;
};

// Builds the 128 events once. Even i become assistant messages and odd i become tool calls with a
// tool name, a status and a payload. Every text holds quotes, newlines, a tab, `<`, `&` and a
// non-ASCII dash, so string escaping is always exercised.
std::vector<Event> makeEvents() {
  std::vector<Event> events;
  for (int i = 0; i < 128; ++i) {
    Event e;
    e.EventAt = "2024-04-05T06:07:08.123456789Z";
    // Independent of Type: for example, i=3 is a user's tool_call and i=6 a user's
    // assistant_message.
    e.Actor = i % 3 == 0 ? "user" : "assistant";
    e.Type = i % 2 == 0 ? "assistant_message" : "tool_call";
    e.Text =
        "Let me look at the failing test in src/parser.cpp first. The \"tokenize\" step "
        "drops the last line when it has no newline:\n\n    if (pos < end) flush();\n\n"
        "I'll add a case for that — and check the <stdin> path & the file path.\t#" +
        std::to_string(i);
    if (i % 2 == 1) {
      e.ToolName = "bash";
      e.Status = "completed";
      e.Payload = {
          {"command", "ctest --test-dir build -R parser"},
          {"cwd", "/home/user/project"},
          {"exit_code", i % 5},
          {"duration_s", 1.25 + i},
          {"output", "1/1 Test #3: parser_test ....   Passed    0.12 sec\n100% tests passed"}};
    }
    events.push_back(std::move(e));
  }
  return events;
}

// The DOM that dump() and base::json::Encode serialize. It is built once, so neither benchmark
// pays for the tree's construction.
nlohmann::json toDOM(const std::vector<Event>& events) {
  nlohmann::json batch = nlohmann::json::array();
  for (const Event& e : events) {
    nlohmann::json item = {
        {"event_ts", e.EventAt}, {"actor", e.Actor}, {"event_type", e.Type}, {"text", e.Text}};
    if (!e.ToolName.empty()) item["tool_name"] = e.ToolName;
    if (!e.Status.empty()) item["status"] = e.Status;
    if (!e.Payload.is_null()) item["payload"] = e.Payload;
    batch.push_back(std::move(item));
  }
  return {{"batch_id", "b-0001"}, {"epoch", 3}, {"events", std::move(batch)}};
}

// Streams the same batch straight from the structs, with no tree in between. The caller's writer
// is reused across iterations of BM_WriterRecords.
std::string writeRecords(base::json::Writer& w, const std::vector<Event>& events) {
  w.BeginObject().Key("batch_id").String("b-0001").Key("epoch").Int(3).Key("events").BeginArray();
  for (const Event& e : events) {
    w.BeginObject().Key("event_ts").String(e.EventAt).Key("actor").String(e.Actor);
    w.Key("event_type").String(e.Type).Key("text").String(e.Text);
    if (!e.ToolName.empty()) w.Key("tool_name").String(e.ToolName);
    if (!e.Status.empty()) w.Key("status").String(e.Status);
    if (!e.Payload.is_null()) w.Key("payload").Value(e.Payload);
    w.EndObject();
  }
  return w.EndArray().EndObject().Take();
}

// Built at static initialization, before any timed loop runs.
const std::vector<Event> kEvents = makeEvents();
const nlohmann::json kBatch = toDOM(kEvents);

void BM_NlohmannDump(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kBatch.dump());
  // One extra dump() outside the loop sizes the output, so the reported throughput is bytes of
  // JSON produced per second.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBatch.dump().size()));
}
BENCHMARK(BM_NlohmannDump);

void BM_WriterEncodeDOM(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::json::Encode(kBatch));
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(base::json::Encode(kBatch).size()));
}
BENCHMARK(BM_WriterEncodeDOM);

void BM_WriterRecords(benchmark::State& state) {
  base::json::Writer w;
  for (auto _ : state) benchmark::DoNotOptimize(writeRecords(w, kEvents));
}
BENCHMARK(BM_WriterRecords);

}  // namespace

// Each pair compares a writer benchmark's time against dump()'s, giving the ratio the header
// describes.
int main(int argc, char** argv) {
  return benchratio::RunAndCompare(
      argc, argv,
      {{"BM_WriterEncodeDOM", "BM_NlohmannDump"}, {"BM_WriterRecords", "BM_NlohmannDump"}});
}
