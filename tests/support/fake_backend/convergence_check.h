// What must hold at the fake backend once a worker killed at any moment was started
// again (or its journal reconciled by another process) and the work converged:
// nothing lost, nothing done twice, and whatever was sent again sent under the
// identity it had before.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend/fake_backend_server.h"

namespace crashtest {

// Called with a description of each anomaly found.
using AnomalyReport = std::function<void(const std::string& what)>;

class ConvergenceCheck {
 public:
  ConvergenceCheck(fakebackend::FakeBackendServer& backend, AnomalyReport report)
      : backend_(backend), report_(std::move(report)) {}

  // Every check below for the session and its executions.
  void All(const std::string& sessionID, const std::vector<std::string>& executionIDs) const {
    for (const std::string& id : executionIDs) {
      EndedOnce(id);
      OneTerminalCommitIdentity(id);
    }
    EventsOncePerSequence(sessionID);
    BatchesKeepTheirIdentity(sessionID);
    ReceiptsKeepTheirIdentity(sessionID);
  }

  // Claimed and started at most once; once claimed, it ended exactly once in a
  // terminal state (the backend's resolution of its recovery one way to end) or is in
  // recovery. One never claimed (its claim died before it was applied) still awaits a
  // claim or went to recovery.
  void EndedOnce(const std::string& executionID) const {
    std::optional<fakebackend::FakeExecution> execution =
        backend_.State().Executions().Get(executionID);
    if (!execution) return report_("execution " + executionID + " unknown to the backend");
    std::map<std::string, int> actions;
    for (const std::string& action : execution->Actions) ++actions[action];
    const int terminal = actions["succeeded"] + actions["failed"] + actions["cancelled"] +
                         actions["terminal-commit"] + actions["recovery-resolved"];
    const std::string& phase = execution->Phase;
    const bool ended = phase == "succeeded" || phase == "failed" || phase == "cancelled";
    if (actions["claim"] > 1) report_(executionID + " claimed more than once");
    if (actions["native-started"] > 1) report_(executionID + " started more than once");
    if (terminal > 1) report_(executionID + " ended more than once");
    if (ended && terminal != 1) report_(executionID + " is " + phase + " without ending once");
    if (actions["claim"] == 1 && !ended && phase != "reconcile_pending")
      report_(executionID + " claimed and left " + phase);
    if (actions["claim"] == 0 && phase != "pending" && actions["reconcile-claim-unknown"] == 0)
      report_(executionID + " never claimed yet " + phase);
  }

  // The kept events of the session's epoch are numbered 1, 2, ... without a gap, the
  // accepted batches follow each other, and no event (kind and text) was kept twice.
  void EventsOncePerSequence(const std::string& sessionID) const {
    std::int64_t next = 1;
    std::set<std::pair<std::string, std::string>> seen;
    for (const nlohmann::json& event : backend_.State().Events().Events(sessionID)) {
      const std::int64_t sequence = event.value("session_seq", std::int64_t{0});
      if (sequence != next)
        report_("event " + std::to_string(next) + " missing before " + std::to_string(sequence));
      next = sequence + 1;
      auto key = std::make_pair(event.value("event_type", ""), event.value("text", ""));
      if (!seen.insert(key).second) report_("event appended twice: " + event.dump());
    }
    std::int64_t last = 0;
    for (const auto& [first, end] : backend_.State().Events().BatchRanges(sessionID)) {
      if (first != last + 1)
        report_("batch starting at " + std::to_string(first) + " does not follow " +
                std::to_string(last));
      last = end;
    }
  }

  // A batch sent again has the id, sequences and events it had; one first sequence
  // was only ever sent under one batch id.
  void BatchesKeepTheirIdentity(const std::string& sessionID) const {
    std::map<std::string, nlohmann::json> byID;
    std::map<std::int64_t, std::string> idByFirst;
    for (const auto& request :
         backend_.Log().Matching("POST", "/worker/sessions/" + sessionID + "/events")) {
      nlohmann::json body = nlohmann::json::parse(request.Body, nullptr, false);
      const std::string id = body.value("batch_id", "");
      nlohmann::json identity = {body.value("first_seq", std::int64_t{0}),
                                 body.value("last_seq", std::int64_t{0}), body["events"]};
      if (auto [it, added] = byID.emplace(id, identity); !added && it->second != identity)
        report_("batch " + id + " sent again with other contents");
      auto [it, added] = idByFirst.emplace(body.value("first_seq", std::int64_t{0}), id);
      if (!added && it->second != id)
        report_("events from " + std::to_string(it->first) +
                " sent again under another batch id (" + it->second + ", then " + id + ")");
    }
  }

  // Every terminal commit of the execution carried one identity.
  void OneTerminalCommitIdentity(const std::string& executionID) const {
    std::set<std::string> commits;
    for (const auto& request : backend_.Log().Matching(
             "POST", "/worker/session-executions/" + executionID + "/terminal-commit"))
      commits.insert(
          nlohmann::json::parse(request.Body, nullptr, false).value("terminal_commit_id", ""));
    if (commits.size() > 1) report_("terminal commit of " + executionID + " sent as another");
  }

  // A command receipt sent again is the same receipt; a turn boundary's result receipt,
  // successor and input receipts sent again keep their ids.
  void ReceiptsKeepTheirIdentity(const std::string& sessionID) const {
    std::map<std::string, std::string> commandReceipts;
    for (const auto& request : backend_.Log().All()) {
      if (request.Method != "POST" || !request.Path.starts_with("/worker/commands/") ||
          !request.Path.ends_with("/receipt"))
        continue;
      if (auto [it, added] = commandReceipts.emplace(request.Path, request.Body);
          !added && it->second != request.Body)
        report_("command receipt sent again as another: " + request.Path);
    }
    std::map<std::tuple<std::string, std::string, std::string>, nlohmann::json> boundaryIDs;
    const std::string boundaries = "/worker/sessions/" + sessionID + "/turn-boundaries/";
    for (const auto& request : backend_.Log().All()) {
      if (request.Method != "PUT" || !request.Path.starts_with(boundaries)) continue;
      nlohmann::json body = nlohmann::json::parse(request.Body, nullptr, false);
      nlohmann::json identity = {body.value("receipt_id", ""), body.value("successor_token_id", ""),
                                 body.value("delivery_id", ""), body.value("native_receipt_id", ""),
                                 body.value("native_request_id", "")};
      auto key =
          std::make_tuple(request.Path, body.value("command_id", ""), body.value("phase", ""));
      if (auto [it, added] = boundaryIDs.emplace(key, identity); !added && it->second != identity)
        report_("boundary step sent again as another: " + request.Path + " " + request.Body);
    }
  }

 private:
  fakebackend::FakeBackendServer& backend_;
  AnomalyReport report_;
};

}  // namespace crashtest
