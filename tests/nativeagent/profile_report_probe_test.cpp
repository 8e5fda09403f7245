// The profile metadata probe against the fake Python runtime.
#include "nativeagent/profile_report_probe.h"

#include <gtest/gtest.h>

#include "probe_harness.h"

namespace nativeagent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the probe with no profiles and no selection. The harness lives only for this call, so the
// environment is restored before the caller checks the result.
base::Result<std::vector<json>> probe(const json& metadata,
                                      const base::Context& ctx = base::Context::Background()) {
  ProbeHarness h("FAKE_PYTHON", {{"metadata", metadata}});
  return ProbeAgentProfileReports(ctx, "/root", {}, {});
}

TEST(ProfileReportsTest, SendsTheRequestAndReturnsTheReportsAsTheyCame) {
  ProbeHarness h("FAKE_PYTHON",
                 {{"metadata", {{"stdout", R"({"reports":[{"id":"p1","x":[1,2]}],"other":1})"}}}});
  workercore::AgentProfile profile{"p1", "w1", "claude", "main", "/home/p1"};
  base::Result<std::vector<json>> reports =
      ProbeAgentProfileReports(base::Context::Background(), "/root", {profile}, {"p1"});
  ASSERT_TRUE(reports.has_value()) << reports.error().message();
  EXPECT_EQ(*reports, (std::vector<json>{{{"id", "p1"}, {"x", {1, 2}}}}));
  // The request goes to the fake's input as compact JSON in this key order, with each profile's
  // fields under their JSON names.
  EXPECT_EQ(
      h.run.Inputs().at(0),
      R"({"kind":"agent_profiles","root":"/root","profiles":[{"id":"p1","worker_id":"w1",)"
      R"("tool":"claude","name":"main","home_path":"/home/p1"}],"selected_profile_ids":["p1"]})");
  // QUORBEL_RUNTIME_PYTHON was set with spaces around the path, and the expected argv shows them
  // trimmed. The module runs with -I, Python's isolated mode.
  EXPECT_EQ(h.run.Log().at(0)["argv"], json({testsupport::FakeAgentProgram("fake-python").string(),
                                             "-I", "-m", "quorbel.worker_metadata_probe"}));
}

TEST(ProfileReportsTest, EmptySelectionIsLeftOut) {
  ProbeHarness h("FAKE_PYTHON", {{"metadata", {{"stdout", R"({"reports":[]})"}}}});
  base::Result<std::vector<json>> reports =
      ProbeAgentProfileReports(base::Context::Background(), "/r", {}, {});
  ASSERT_TRUE(reports.has_value()) << reports.error().message();
  EXPECT_TRUE(reports->empty());
  // With an empty selection the request has no selected_profile_ids key at all, not an empty
  // array.
  EXPECT_EQ(h.run.Inputs().at(0), R"({"kind":"agent_profiles","root":"/r","profiles":[]})");
}

struct FailureCase {
  const char* name;
  json metadata;
  const char* want;
};

// A null "reports" counts as omitted, but an object in its place gets the same message as
// unparsable text. A nonzero exit fails even when the reports are valid. The overflow case writes
// 2 << 20 (2,097,152) bytes plus one.
TEST(ProfileReportsTest, Failures) {
  const FailureCase cases[] = {
      {"NullReports",
       {{"stdout", R"({"reports":null})"}},
       "agent profile metadata probe omitted reports"},
      {"MissingReports", {{"stdout", "{}"}}, "agent profile metadata probe omitted reports"},
      {"NullText", {{"stdout", "null"}}, "agent profile metadata probe returned a non-object"},
      {"NotJSON", {{"stdout", "{"}}, "agent profile metadata probe returned invalid JSON"},
      {"ReportsNotAList",
       {{"stdout", R"({"reports":{}})"}},
       "agent profile metadata probe returned invalid JSON"},
      {"FailedRun",
       {{"stdout", R"({"reports":[]})"}, {"exit", 3}},
       "agent profile metadata probe failed"},
      {"Overflow",
       {{"stdout", "x"}, {"repeat", (2 << 20) + 1}},
       "agent profile metadata probe exceeded output limit"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<json>> reports = probe(c.metadata);
    ASSERT_FALSE(reports.has_value());
    EXPECT_EQ(reports.error().message(), c.want);
  }
}

TEST(ProfileReportsTest, MissingRuntimeAndDeadline) {
  {
    ProbeHarness h("FAKE_PYTHON", json::object());
    // This replaces the harness's runtime with a path that does not exist. The destructor still
    // unsets the variable because the harness recorded its name.
    setenv("QUORBEL_RUNTIME_PYTHON", "/no/such/python", 1);
    base::Result<std::vector<json>> reports =
        ProbeAgentProfileReports(base::Context::Background(), "/r", {}, {});
    EXPECT_EQ(reports.error().message(), "agent profile metadata runtime is unavailable");
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::Result<std::vector<json>> reports = probe({{"hang", true}}, ctx);
  cancel();
  ASSERT_FALSE(reports.has_value());
  // The deadline error still matches ErrDeadlineExceeded through its wrapping, and its message
  // gains the "stopped: " prefix.
  EXPECT_TRUE(base::Is(reports.error(), base::ErrDeadlineExceeded));
  EXPECT_EQ(reports.error().message(),
            "agent profile metadata probe stopped: context deadline exceeded");
}

}  // namespace
}  // namespace nativeagent
