/*
 * Tests the JSON body the worker sends to register. buildRegistrationBody turns a Registration,
 * the poll public key and a third argument with a number and a flag into a body with a fixed
 * capability list and members encoded in sorted key order. It requires a non-blank runtime_id,
 * drops blank machine and boot IDs, and writes absent lists and maps as null. The body keeps each
 * member as encoded JSON text, which SetAgentProfiles can replace before Encode.
 */
#include "workerhttp/identity/registration_body.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workercore/registration.h"

namespace {

// Every field is filled, with blanks around runtime_id and machine_id and a legacy receipts entry,
// to show what the body keeps, trims and overrides.
workercore::Registration fullRegistration() {
  workercore::Registration registration;
  registration.Name = "laptop";
  registration.Host = "laptop.local";
  registration.Root = "/home/u";
  registration.Dirs = std::vector<std::string>{"/home/u/src"};
  registration.Models = std::map<std::string, std::vector<std::string>>{{"codex", {"m1"}}};
  workercore::AgentHome home;
  home.Tool = "claude";
  home.Path = "/home/u/.claude";
  home.Default = true;
  registration.AgentHomes =
      std::map<std::string, std::vector<workercore::AgentHome>>{{"claude", {home}}};
  workercore::ModelCatalog catalog;
  catalog.Status = "ok";
  catalog.Source = "cli";
  catalog.Models = std::vector<std::string>{"m1"};
  registration.ModelCatalogs = std::map<std::string, workercore::ModelCatalog>{{"codex", catalog}};
  registration.RuntimeInfo = std::map<std::string, std::string>{
      {"runtime_id", " rt-1 "}, {"session_execution_legacy_receipts", "7"}, {"a", "b"}};
  registration.CLIVersion = "1.2.3";
  registration.RuntimeHandoffID = "handoff";
  registration.WorkerID = "w-1";
  registration.MachineID = " abc \n";
  registration.KernelBootID = "boot";
  return registration;
}

TEST(RegistrationBodyTest, GoldenBytes) {
  // {3, true} appears in runtime_info as recovery_backlog "3" and receipt_ledger_error "1", and
  // the legacy receipts entry 7 is written as "0". RuntimeID is trimmed to rt-1 while runtime_info
  // keeps " rt-1 " as given, and machine_id is trimmed to abc.
  auto body = workerhttp::buildRegistrationBody(fullRegistration(), "PUBKEY=", {3, true});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->RuntimeID, "rt-1");
  EXPECT_EQ(
      body->Encode(),
      R"({"agent_homes":{"claude":[{"tool":"claude","path":"/home/u/.claude","default":true}]},)"
      R"("capabilities":["command-lease-v1","command-receipt-v1","session-state-seq-v1",)"
      R"("runtime-bound-poll-v1","session-execution-v1","session-execution-cohort-v1",)"
      R"("session-execution-local-gate-v1","session-execution-poll-claim-v1","agent-profiles-v1",)"
      R"("versioned-runtime-v1","worker-control-v1","worker-update-interrupt-v1",)"
      R"("generation-ownership-claim-v1","session-attachments-v1"],"cli_version":"1.2.3",)"
      R"("dirs":["/home/u/src"],"host":"laptop.local","kernel_boot_id":"boot","machine_id":"abc",)"
      R"("model_catalogs":{"codex":{"status":"ok","source":"cli","models":["m1"],"thinking":{},)"
      R"("service_tier":{}}},"models":{"codex":["m1"]},"name":"laptop","poll_public_key":"PUBKEY=",)"
      R"("root":"/home/u","runtime_handoff_id":"handoff","runtime_info":{"a":"b","runtime_id":" rt-1 ",)"
      R"("session_execution_legacy_receipts":"0","session_execution_receipt_ledger_error":"1",)"
      R"("session_execution_recovery_backlog":"3"},"worker_id":"w-1"})");
}

// A default third argument gives "0" for both counters. A missing worker ID is still written as an
// empty string, while blank machine and boot IDs are left out entirely.
TEST(RegistrationBodyTest, AbsentListsAndMapsAreNullAndBlankIDsLeftOut) {
  workercore::Registration registration;
  registration.RuntimeInfo = std::map<std::string, std::string>{{"runtime_id", "rt"}};
  registration.MachineID = "  ";
  registration.KernelBootID = "\t";
  auto body = workerhttp::buildRegistrationBody(registration, "K", {});
  ASSERT_TRUE(body);
  nlohmann::json parsed = nlohmann::json::parse(body->Encode());
  EXPECT_TRUE(parsed["agent_homes"].is_null());
  EXPECT_TRUE(parsed["dirs"].is_null());
  EXPECT_TRUE(parsed["model_catalogs"].is_null());
  EXPECT_TRUE(parsed["models"].is_null());
  EXPECT_FALSE(parsed.contains("machine_id"));
  EXPECT_FALSE(parsed.contains("kernel_boot_id"));
  EXPECT_FALSE(parsed.contains("agent_profiles"));
  EXPECT_EQ(parsed["runtime_info"]["session_execution_receipt_ledger_error"], "0");
  EXPECT_EQ(parsed["runtime_info"]["session_execution_recovery_backlog"], "0");
  EXPECT_EQ(parsed["worker_id"], "");
}

TEST(RegistrationBodyTest, RuntimeIDRequired) {
  // Missing runtime info, a map without runtime_id, and a blank runtime_id all fail with the same
  // message.
  const std::optional<std::map<std::string, std::string>> infos[] = {
      std::nullopt,
      std::map<std::string, std::string>{},
      std::map<std::string, std::string>{{"runtime_id", "  "}},
  };
  for (const auto& info : infos) {
    workercore::Registration registration;
    registration.RuntimeInfo = info;
    auto body = workerhttp::buildRegistrationBody(registration, "K", {});
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "worker runtime_id is required");
  }
}

TEST(RegistrationBodyTest, AgentProfilesAndExpectedWorkerID) {
  workercore::Registration registration;
  registration.RuntimeInfo = std::map<std::string, std::string>{{"runtime_id", "rt"}};
  auto body = workerhttp::buildRegistrationBody(registration, "K", {});
  ASSERT_TRUE(body);
  // Without its own worker ID, the body expects the trimmed reply value; once WorkerID is set, its
  // own trimmed value wins.
  EXPECT_EQ(body->ExpectedWorkerID(" from-reply "), "from-reply");
  body->WorkerID = " own ";
  EXPECT_EQ(body->ExpectedWorkerID("from-reply"), "own");

  // The profile texts are joined into an array as they are. An empty list gives [] and nullopt
  // gives null, which Encode places between agent_homes and capabilities in key order.
  body->SetAgentProfiles(std::vector<std::string>{R"({"id":"p1"})", R"({"id":"p2"})"});
  EXPECT_EQ(body->Members.at("agent_profiles"), R"([{"id":"p1"},{"id":"p2"}])");
  body->SetAgentProfiles(std::vector<std::string>{});
  EXPECT_EQ(body->Members.at("agent_profiles"), "[]");
  body->SetAgentProfiles(std::nullopt);
  EXPECT_EQ(body->Members.at("agent_profiles"), "null");
  EXPECT_NE(body->Encode().find(R"("agent_homes":null,"agent_profiles":null,"capabilities")"),
            std::string::npos);
}

}  // namespace
