// Agent profile publication at registration and on refresh, against the fake
// backend.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workercore/agent_profile.h"
#include "workercore/profile_probe_result.h"
#include "workerhttp/client_test_support.h"

namespace {

using workerhttp::testing_support::ClientFixture;

// Fixture for profile publication; it keeps its own client config and a real home directory that
// every listed profile points at.
class ProfilePublicationTest : public ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    // Copies the base config after ClientFixture::SetUp, so tests can install LoginProbe or
    // ReportsProbe on cfg_ before they call newClient(cfg_).
    cfg_ = config();
    home_ = (dir_.path() / "home").string();
    // The directory is created on disk, so the home_path of each listed profile names a folder
    // that exists.
    std::filesystem::create_directories(home_);
  }
  // Builds one backend profile row for worker w-1; its name equals its id, its tool defaults to
  // "claude" and its home_path is home_.
  nlohmann::json listed(const char* id, const char* tool = "claude") const {
    return {{"id", id}, {"worker_id", "w-1"}, {"tool", tool}, {"name", id}, {"home_path", home_}};
  }
  // Parses the body of the index-th register request. An index past the end records a failure and
  // returns a null json instead of throwing, so later expectations fail without crashing the test.
  nlohmann::json body(std::size_t index) const {
    auto sent = registrations();
    EXPECT_LT(index, sent.size());
    return index < sent.size() ? nlohmann::json::parse(sent[index].Body) : nlohmann::json();
  }
  // Registers w-1 with the mode keys set, then clears the server log. Request counts and body
  // indexes in the calling test therefore start after registration.
  std::unique_ptr<workerhttp::Client> registered() {
    auto client = newClient(cfg_);
    auto id = client->Register(ctx_, withMode(registration("w-1")));
    EXPECT_TRUE(id) << id.error().message();
    server_->Log().Clear();
    return client;
  }
  // Dereferences RuntimeInfo, so the registration passed in must carry one; the refresh test
  // checks that these two keys never reach a refresh body.
  static workercore::Registration withMode(workercore::Registration registration) {
    (*registration.RuntimeInfo)["mode"] = "managed";
    (*registration.RuntimeInfo)["update_state"] = "idle";
    return registration;
  }

  std::string home_;
  workerhttp::ClientConfig cfg_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(ProfilePublicationTest, RegistrationWithoutProfilesSendsNoPublication) {
  auto client = newClient();
  ASSERT_TRUE(client->Register(ctx_, registration("w-1")));
  EXPECT_EQ(registrations().size(), 2u);  // The registration and its credential proof.
  // Index 1 is the credential proof, the last request here; with nothing listed it has no
  // agent_profiles key at all, not even null.
  EXPECT_FALSE(body(1).contains("agent_profiles"));
}

// With two profiles listed, registration makes a third register request that carries the reports;
// LoginProbe runs once per profile, in list order, with that profile's tool.
TEST_F(ProfilePublicationTest, RegistrationPublishesReports) {
  backend().SetAgentProfiles("w-1", {listed("p1"), listed("p2", "codex")});
  std::vector<std::string> probed;
  cfg_.LoginProbe = [&](const base::Context&, const std::string& tool, const std::string&) {
    probed.push_back(tool);
    return workercore::ProfileProbeResult{"verified", "authenticated", "ok"};
  };
  auto client = newClient(cfg_);
  auto id = client->Register(ctx_, registration("w-1"));
  ASSERT_TRUE(id) << id.error().message();
  // The three requests are the first registration, the credential proof and the profile
  // publication.
  ASSERT_EQ(registrations().size(), 3u);
  EXPECT_EQ(probed, (std::vector<std::string>{"claude", "codex"}));
  nlohmann::json published = body(2);
  ASSERT_EQ(published["agent_profiles"].size(), 2u);
  EXPECT_EQ(published["agent_profiles"][0]["id"], "p1");
  EXPECT_EQ(published["agent_profiles"][0]["auth_status"], "authenticated");
  // LoginProbe supplies no model catalog, yet the report carries one whose source is "worker".
  EXPECT_EQ(published["agent_profiles"][1]["model_catalog"]["source"], "worker");
  // Apart from agent_profiles, the publication body is identical to the first registration body.
  published.erase("agent_profiles");
  EXPECT_EQ(published, body(0));
  // The publication is sent under the credential that the proof request established.
  EXPECT_EQ(registrations()[2].Header("X-Quorbel-Worker-Credential"),
            backend().ProvenCredential("w-1"));
}

// Each malformed backend list fails registration with its own message and leaves no registered
// worker id. One row has a profile owned by w-2; the other has an empty tool.
TEST_F(ProfilePublicationTest, RegistrationRefusesBadProfileLists) {
  struct Case {
    const char* name;
    nlohmann::json profiles;
    const char* want;
  };
  const Case cases[] = {
      {"OtherWorker",
       {{{"id", "p1"}, {"worker_id", "w-2"}, {"tool", "c"}, {"home_path", "/h"}}},
       "worker register response contains an agent profile for another worker"},
      {"Incomplete",
       {{{"id", "p1"}, {"worker_id", "w-1"}, {"tool", ""}, {"home_path", "/h"}}},
       "worker register response contains an incomplete agent profile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row replaces the backend list and uses a fresh client, so no registration state carries
    // over between rows.
    backend().SetAgentProfiles("w-1", c.profiles);
    auto client = newClient();
    auto id = client->Register(ctx_, registration("w-1"));
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.want);
    EXPECT_EQ(client->RegisteredWorkerID(), "");
  }
}

// The client already holds a credential, so the first queued reply answers the registration
// itself. Because that reply lists a profile, a publication request follows, and the second queued
// reply answers it with w-9 instead of w-1.
TEST_F(ProfilePublicationTest, IDChangingDuringPublicationFails) {
  auto client = registered();
  nlohmann::json first = {{"id", "w-1"}, {"agent_profiles", {listed("p1")}}};
  replyOnceToRegister(first.dump());
  replyOnceToRegister(R"({"id":"w-9"})");
  auto id = client->Register(ctx_, registration("w-1"));
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "worker register response changed id during profile publication");
}

// Refreshing before any registration fails locally, and the empty log shows that no request was
// sent.
TEST_F(ProfilePublicationTest, RefreshBeforeRegistrationSendsNothing) {
  auto client = newClient();
  base::Error err = client->RefreshAgentProfiles(ctx_, "w-1", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "agent profile refresh requires a completed registration");
  EXPECT_EQ(server_->Log().Size(), 0u);
}

// Every row fails before any request is sent. A worker id of " " or "w-2" is refused, and so are a
// repeated profile id and a profile id with a leading space.
TEST_F(ProfilePublicationTest, RefreshChecksBeforeAnyRequest) {
  auto client = registered();
  struct Case {
    const char* name;
    std::string workerID;
    std::vector<std::string> ids;
    const char* want;
  };
  const Case cases[] = {
      {"BlankWorker",
       " ",
       {},
       "agent profile refresh worker id does not match the registered worker"},
      {"OtherWorker",
       "w-2",
       {},
       "agent profile refresh worker id does not match the registered worker"},
      {"Duplicate",
       "w-1",
       {"p1", "p1"},
       "agent profile refresh contains duplicate profile id \"p1\""},
      {"NonCanonical", "w-1", {" p1"}, "agent profile refresh contains a non-canonical profile id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = client->RefreshAgentProfiles(ctx_, c.workerID, c.ids);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
  // The log stays empty across all four rows, so even the duplicate and non-canonical checks run
  // without a discovery request.
  EXPECT_EQ(server_->Log().Size(), 0u);
}

// ReportsProbe replaces per-profile login probing during refresh. It receives all listed profiles
// in backend order, together with the requested ids, and returns one report per profile.
TEST_F(ProfilePublicationTest, RefreshWithExternalProbeReportsEveryProfile) {
  std::vector<std::string> seenIDs;
  // The sentinel shows that the probe really ran: afterwards, requested is empty only if the probe
  // overwrote it with the empty id list.
  std::vector<std::string> requested = {"sentinel"};
  std::string root;
  cfg_.ReportsProbe = [&](const base::Context&, const std::string& rootFolder,
                          const std::vector<workercore::AgentProfile>& profiles,
                          const std::vector<std::string>& requestedIDs)
      -> base::Result<std::vector<nlohmann::json>> {
    root = rootFolder;
    requested = requestedIDs;
    std::vector<nlohmann::json> reports;
    for (const auto& profile : profiles) {
      seenIDs.push_back(profile.ID);
      // The extra "z" field shows that reports are published as the probe returns them, including
      // keys the client does not define.
      reports.push_back({{"id", profile.ID},
                         {"worker_id", profile.WorkerID},
                         {"tool", profile.Tool},
                         {"home_path", profile.HomePath},
                         {"z", 1}});
    }
    return reports;
  };
  auto client = registered();
  backend().SetAgentProfiles("w-1", {listed("p2"), listed("p1")});
  // The worker id " w-1 " is accepted, so surrounding spaces are trimmed here; a profile id such
  // as " p1" is refused instead.
  ASSERT_FALSE(client->RefreshAgentProfiles(ctx_, " w-1 ", {}));
  EXPECT_EQ(seenIDs, (std::vector<std::string>{"p2", "p1"}));
  EXPECT_TRUE(requested.empty());
  // The rootFolder the probe receives is "/home/u", not the home_ directory that the listed
  // profiles name.
  EXPECT_EQ(root, "/home/u");
  // A refresh makes two register requests: a discovery request that lists the profiles, then the
  // publication.
  ASSERT_EQ(registrations().size(), 2u);
  nlohmann::json published = body(1);
  ASSERT_EQ(published["agent_profiles"].size(), 2u);
  EXPECT_EQ(published["agent_profiles"][0]["z"], 1);
  // The run's mode keys stay out of a refresh; the snapshot keeps them.
  EXPECT_FALSE(published["runtime_info"].contains("mode"));
  EXPECT_FALSE(published["runtime_info"].contains("update_state"));
  // Keys other than the mode keys, such as runtime_id, remain in the refresh body.
  EXPECT_EQ(published["runtime_info"]["runtime_id"], "rt-1");
  // A second refresh also omits the mode keys.
  ASSERT_FALSE(client->RefreshAgentProfiles(ctx_, "w-1", {}));
  EXPECT_FALSE(body(2)["runtime_info"].contains("mode"));
  EXPECT_EQ(client->RegisteredWorkerID(), "w-1");
}

// Requested ids select reports and set their order: asking for p3 then p1 yields exactly those
// two, in that order, whatever the backend order.
TEST_F(ProfilePublicationTest, RefreshSelectsRequestedProfiles) {
  auto client = registered();
  backend().SetAgentProfiles("w-1", {listed("p1"), listed("p2"), listed("p3")});
  ASSERT_FALSE(client->RefreshAgentProfiles(ctx_, "w-1", {"p3", "p1"}));
  nlohmann::json reports = body(1)["agent_profiles"];
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["id"], "p3");
  EXPECT_EQ(reports[1]["id"], "p1");
  // An id missing from the backend list is refused, and the message quotes it.
  base::Error unknown = client->RefreshAgentProfiles(ctx_, "w-1", {"p9"});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown.message(), "agent profile refresh contains unknown profile id \"p9\"");
}

// With nothing listed, the probe never runs and the publication still goes out, carrying
// agent_profiles as null rather than an empty array or no key.
TEST_F(ProfilePublicationTest, RefreshWithNothingListedPublishesNull) {
  int probes = 0;
  cfg_.ReportsProbe =
      [&](const base::Context&, const std::string&, const std::vector<workercore::AgentProfile>&,
          const std::vector<std::string>&) -> base::Result<std::vector<nlohmann::json>> {
    ++probes;
    return std::vector<nlohmann::json>{};
  };
  auto client = registered();
  ASSERT_FALSE(client->RefreshAgentProfiles(ctx_, "w-1", {}));
  EXPECT_EQ(probes, 0);
  ASSERT_EQ(registrations().size(), 2u);
  EXPECT_TRUE(body(1).contains("agent_profiles"));
  EXPECT_TRUE(body(1)["agent_profiles"].is_null());
}

// A probe error is wrapped with the prefix "probe agent profile reports: ". A probe that returns
// fewer reports than there are profiles is refused with both counts. Neither case publishes.
TEST_F(ProfilePublicationTest, RefreshProbeFailuresAndShortReports) {
  bool fail = true;
  cfg_.ReportsProbe =
      [&](const base::Context&, const std::string&,
          const std::vector<workercore::AgentProfile>& profiles,
          const std::vector<std::string>&) -> base::Result<std::vector<nlohmann::json>> {
    if (fail) return base::Fail(base::New("agent profile metadata probe failed"));
    // Returns reports for the first two profiles only. The three listed profiles make the
    // profiles[1] index valid.
    return std::vector<nlohmann::json>{{{"id", profiles[0].ID},
                                        {"worker_id", "w-1"},
                                        {"tool", "claude"},
                                        {"home_path", profiles[0].HomePath}},
                                       {{"id", profiles[1].ID},
                                        {"worker_id", "w-1"},
                                        {"tool", "claude"},
                                        {"home_path", profiles[1].HomePath}}};
  };
  auto client = registered();
  backend().SetAgentProfiles("w-1", {listed("p1"), listed("p2"), listed("p3")});
  base::Error failed = client->RefreshAgentProfiles(ctx_, "w-1", {});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.message(), "probe agent profile reports: agent profile metadata probe failed");
  fail = false;
  base::Error shortList = client->RefreshAgentProfiles(ctx_, "w-1", {});
  ASSERT_TRUE(shortList);
  EXPECT_EQ(shortList.message(), "agent profile probe returned 2 reports for 3 profiles");
  // Each failed refresh sent only its discovery request.
  EXPECT_EQ(registrations().size(), 2u);  // Two discoveries, no publication.
}

// The first refresh gets a discovery reply naming w-2 and fails at discovery. The second gets a
// discovery reply of w-1, so with nothing listed it goes on to publish; the publication reply
// names w-3.
TEST_F(ProfilePublicationTest, RefreshIDChanges) {
  auto client = registered();
  replyOnceToRegister(R"({"id":"w-2"})");
  base::Error discovery = client->RefreshAgentProfiles(ctx_, "w-1", {});
  ASSERT_TRUE(discovery);
  EXPECT_EQ(discovery.message(),
            "worker register response changed id during profile refresh discovery");
  replyOnceToRegister(R"({"id":"w-1"})");
  replyOnceToRegister(R"({"id":"w-3"})");
  base::Error publication = client->RefreshAgentProfiles(ctx_, "w-1", {});
  ASSERT_TRUE(publication);
  EXPECT_EQ(publication.message(), "worker register response changed id during profile refresh");
}

}  // namespace
