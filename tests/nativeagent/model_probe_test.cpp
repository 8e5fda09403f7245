// The model catalogue probes against fake-codex and the fake Python runtime.
#include "nativeagent/model_probe.h"

#include <gtest/gtest.h>

#include "probe_harness.h"

namespace nativeagent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Removes fetched_at, the time of the probe, so that the rest of the catalogue can be compared
// exactly.
json parsed(const workercore::ModelCatalog& catalog) {
  json value = json::parse(catalog.ToJSON());
  value.erase("fetched_at");
  return value;
}

// The harness configures fake-codex to print debugModels and lives until the probe returns. The
// leading space in the program path shows that the command is trimmed before it runs.
workercore::ModelCatalog codexCatalog(const json& debugModels) {
  ProbeHarness h("FAKE_CODEX", {{"debug_models", debugModels}});
  return ProbeCodexModelCatalog(base::Context::Background(),
                                {" " + testsupport::FakeAgentProgram("fake-codex").string()});
}

// The common shape of a failed codex probe; withReason adds each row's reason.
const json kErrorCatalog = {{"status", "error"},
                            {"source", "codex-debug-models"},
                            {"models", json::array()},
                            {"thinking", json::object()},
                            {"service_tier", json::object()}};

json withReason(json catalog, const char* reason) {
  catalog["reason"] = reason;
  return catalog;
}

struct CodexCase {
  const char* name;
  json reply;
  json want;
};

TEST(CodexModelCatalogTest, Table) {
  // " gpt-a " is trimmed; "gpt-hidden" (visibility "hide") and "-dash" (a leading dash) are
  // dropped; the second gpt-a, with its xhigh level, is dropped as a duplicate; and gpt-b, whose
  // visibility is empty, is kept. Among the levels, " low " is trimmed, the repeated "low" is
  // dropped, the object's effort gives "high", and 3 is ignored. The blank tier id is dropped.
  json models = {
      {"models",
       json::array({
           {{"slug", " gpt-a "},
            {"visibility", "list"},
            {"supported_reasoning_levels", json::array({" low ", "low", {{"effort", "high"}}, 3})},
            {"service_tiers",
             json::array({{{"id", " fast "}, {"name", " Fast "}, {"description", "d"}},
                          {{"id", " "}, {"name", "blank"}, {"description", ""}}})}},
           {{"slug", "gpt-hidden"}, {"visibility", "hide"}},
           {{"slug", "-dash"}},
           {{"slug", "gpt-a"}, {"supported_reasoning_levels", json::array({"xhigh"})}},
           {{"slug", "gpt-b"}, {"visibility", ""}, {"extra", true}},
       })}};
  // gpt-b advertises no levels or tiers, so it is absent from both maps, yet both remain
  // "supported" because gpt-a advertises them.
  const CodexCase cases[] = {
      {"SelectsAndDeduplicates",
       {{"stdout", models.dump()}},
       {{"status", "ok"},
        {"source", "codex-debug-models"},
        {"models", {"gpt-a", "gpt-b"}},
        {"thinking", {{"status", "supported"}, {"levels", {{"gpt-a", {"low", "high"}}}}}},
        {"service_tier",
         {{"status", "supported"},
          {"tiers",
           {{"gpt-a",
             json::array({{{"id", "fast"}, {"name", "Fast"}, {"description", "d"}}})}}}}}}},
      {"NoLevelsOrTiers",
       {{"stdout", R"({"models":[{"slug":"m1"}]})"}},
       {{"status", "ok"},
        {"source", "codex-debug-models"},
        {"models", {"m1"}},
        {"thinking",
         {{"status", "unsupported"}, {"reason", "codex did not advertise reasoning levels"}}},
        {"service_tier",
         {{"status", "unsupported"}, {"reason", "codex did not advertise service tiers"}}}}},
      {"NothingSelectable",
       {{"stdout", R"({"models":[{"slug":"-x"},{"slug":"y","visibility":"hide"}]})"}},
       withReason(kErrorCatalog, "codex returned no selectable models")},
      {"InvalidJSON",
       {{"stdout", "{nope"}},
       withReason(kErrorCatalog, "codex model catalog returned invalid JSON")},
      {"WrongType",
       {{"stdout", R"({"models":[{"slug":7}]})"}},
       withReason(kErrorCatalog, "codex model catalog returned invalid JSON")},
      {"FailedExit",
       {{"stdout", R"({"models":[{"slug":"m1"}]})"}, {"exit", 1}},
       withReason(kErrorCatalog, "codex model catalog could not be read")},
      {"Overflow",
       {{"stdout", "x"}, {"repeat", (2 << 20) + 1}},
       withReason(kErrorCatalog, "codex model catalog could not be read")},
  };
  // Each row runs a fresh harness and fake program through codexCatalog.
  for (const CodexCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parsed(codexCatalog(c.reply)), c.want);
  }
}

// With PATH emptied, an empty command, a blank command and a path that does not exist are all
// reported as not installed rather than as errors.
TEST(CodexModelCatalogTest, MissingCodexIsNotInstalled) {
  ProbeHarness h("FAKE_CODEX", json::object());
  h.EmptyPath();
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{}, std::vector<std::string>{"  "},
        std::vector<std::string>{"/no/such/codex"}}) {
    workercore::ModelCatalog catalog = ProbeCodexModelCatalog(base::Context::Background(), command);
    EXPECT_EQ(parsed(catalog), json({{"status", "unavailable"},
                                     {"source", "not-installed"},
                                     {"reason", "codex is not installed"},
                                     {"models", json::array()},
                                     {"thinking", json::object()},
                                     {"service_tier", json::object()}}));
    // FetchedAt is filled in even though no program ran.
    EXPECT_EQ(catalog.FetchedAt.size(), 20u);  // "2026-12-13T00:31:55Z"
  }
}

TEST(CodexModelCatalogTest, AProbePastItsDeadlineTimesOut) {
  ProbeHarness h("FAKE_CODEX", {{"debug_models", {{"hang", true}}}});
  // The fake hangs, so only the 300 ms deadline ends the probe, and that is reported as a timeout
  // rather than as an unreadable catalogue.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  workercore::ModelCatalog catalog =
      ProbeCodexModelCatalog(ctx, {testsupport::FakeAgentProgram("fake-codex").string()});
  // Releases the context's timer once the probe has returned.
  cancel();
  EXPECT_EQ(catalog.Reason, "codex model catalog timed out");
}

// A worker catalogue is taken only if it parses and lists at least one model. Anything else,
// including status "ok" with no models, is replaced by one fixed error catalogue.
TEST(WorkerModelCatalogTest, OnlyACatalogWithModelsIsTaken) {
  const json good = {{"status", "ok"},
                     {"source", "python"},
                     {"models", {"sonnet"}},
                     {"thinking", json::object()},
                     {"service_tier", json::object()}};
  const json failed = {{"status", "error"},
                       {"source", "worker-model-catalog"},
                       {"reason", "model catalog could not be read"},
                       {"models", json::array()},
                       {"thinking", json::object()},
                       {"service_tier", json::object()}};
  struct Case {
    const char* name;
    json reply;
    json want;
  };
  const Case cases[] = {
      {"Good", {{"stdout", good.dump()}}, good},
      {"EmptyModelsEvenWhenOK", {{"stdout", R"({"status":"ok","models":[]})"}}, failed},
      {"NoModels", {{"stdout", R"({"status":"ok"})"}}, failed},
      {"FailedExit", {{"stdout", good.dump()}, {"exit", 1}}, failed},
      {"NotJSON", {{"stdout", "oops"}}, failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The harness is built inside the loop, so each row's fake runtime and its call log start
    // fresh.
    ProbeHarness h("FAKE_PYTHON", {{"catalog", c.reply}});
    EXPECT_EQ(parsed(ProbeWorkerModelCatalog(base::Context::Background(), "claude")), c.want);
    if (std::string(c.name) == "Good") {
      // argv[0] is the interpreter. -I runs Python in isolated mode and -c passes the code in
      // argv[3], so the tool name arrives as argv[4].
      json argv = h.run.Log().at(0)["argv"];
      EXPECT_EQ(argv[1], "-I");
      EXPECT_EQ(argv[2], "-c");
      EXPECT_EQ(argv[4], "claude");
    }
  }
}

}  // namespace
}  // namespace nativeagent
