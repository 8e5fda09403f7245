// The poll: the replay of the journal's outstanding work, then GET /worker/poll
// telling the backend how much the worker still owes it, and the adoption of the
// event cursors and view interest its reply carries.
#include "workerhttp/client.h"

#include "base/text/strings.h"
#include "workercore/command.h"
#include "workerhttp/execution/poll_wire.h"
#include "workerhttp/journal/journal.h"

namespace workerhttp {
namespace {

std::string joined(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) {
    if (!text.empty()) text += ',';
    text += id;
  }
  return text;
}

}  // namespace

base::Result<std::vector<workercore::Command>> Client::Poll(
    const base::Context& ctx, const std::string& workerID,
    const std::vector<std::string>& liveSessionIDs) {
  return PollWithOwnershipClaims(ctx, workerID, liveSessionIDs, {});
}

base::Result<std::vector<workercore::Command>> Client::PollWithOwnershipClaims(
    const base::Context& ctx, const std::string& workerID,
    const std::vector<std::string>& liveSessionIDs,
    const std::vector<std::string>& claimedSessionIDs) {
  if (base::Error err = ctx.Err()) return base::Fail(err);
  // Whatever the replay cannot settle now is tried again before the next poll; its
  // failures must not keep the worker from receiving work.
  (void)recoverOutstanding(ctx, liveSessionIDs);

  const workercore::LocalGateStatus facts = LocalGateFacts();
  base::QueryValues query{
      {"worker_id", {workerID}},
      {"log_interest", {"1"}},
      {"session_execution_legacy_receipts", {"0"}},
      {"session_execution_recovery_backlog", {std::to_string(facts.RecoveryBacklog)}},
      {"session_execution_receipt_ledger_error", {facts.LedgerError ? "1" : "0"}},
      {"ownership_claim_session_ids", {joined(claimedSessionIDs)}},
  };
  if (std::string runtimeID = RegisteredRuntimeID(); !runtimeID.empty())
    query["runtime_id"] = {runtimeID};
  if (!liveSessionIDs.empty()) query["active_session_ids"] = {joined(liveSessionIDs)};

  // The reply's first byte decides its shape, so it is read as it came.
  std::string body;
  BackendCall call{.Method = "GET", .Path = "/worker/poll", .Query = std::move(query)};
  call.Reply = rawResponse{
      .writer =
          [&body](std::string_view chunk) {
            body.append(chunk);
            return base::Error();
          },
      .limit = config_.HTTP.JSONReplyLimit,
  };
  TRY(core_->request(ctx, call));
  pollReply reply = TRY(DecodePollReply(body));
  TRY(adoptEventCursors(reply.Commands));
  TRY(adoptLogInterest(reply.SessionLogInterest));
  return std::move(reply.Commands);
}

}  // namespace workerhttp
