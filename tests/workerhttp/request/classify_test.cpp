/*
 * Tests the predicates that sort backend failures into kinds. They cover definitive client
 * rejections, an unsupported atomic terminal commit, a stale session-event epoch and a conflict
 * cursor the caller may adopt. Each input is a backend response error wrapped as "flush: %w", so
 * each check has to look through the wrap. A plain error with matching text is never taken for a
 * backend reply.
 */
#include "workerhttp/request/classify.h"

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "workerhttp/request/errors.h"

namespace workerhttp {
namespace {

// Builds a wrapped backend response for a POST to a session's events path. Code, detail and both
// cursor fields are optional, so each case sets only what it tests.
base::Error reply(int status, std::string code = "", std::string detail = "",
                  std::optional<std::int64_t> logEpoch = std::nullopt,
                  std::optional<std::int64_t> latestSeq = std::nullopt) {
  backendResponseError fields;
  fields.Method = "POST";
  fields.Path = "/worker/sessions/s/events";
  fields.Status = status;
  fields.Code = std::move(code);
  fields.Detail = std::move(detail);
  fields.LogEpoch = logEpoch;
  fields.LatestSeq = latestSeq;
  return base::Errorf("flush: %w", NewBackendResponseError(std::move(fields)));
}

// A 4xx status is definitive except 401, 403, 408, 409 and 429. Neither 399 nor a 5xx status
// counts, nor does a plain error whose text is "400", nor a null error.
TEST(DefinitiveClientRejectionTest, FourHundredsButTheRetryableOnes) {
  for (int status : {400, 404, 410, 412, 413, 422, 499})
    EXPECT_TRUE(definitiveClientRejection(reply(status))) << status;
  for (int status : {401, 403, 408, 409, 429, 399, 500, 503})
    EXPECT_FALSE(definitiveClientRejection(reply(status))) << status;
  EXPECT_FALSE(definitiveClientRejection(base::New("400")));
  EXPECT_FALSE(definitiveClientRejection(nullptr));
}

TEST(TerminalCommitAtomicUnsupportedTest, Table) {
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  // A 404 counts alone, while a 412 counts only with the atomic-unsupported code. The
  // precommit-rejected code counts on any 4xx but not on a 500. The atomic code on a 409 does not
  // count.
  const Case cases[] = {
      {"404", reply(404), true},
      {"412WithCode", reply(412, "terminal_commit_atomic_unsupported"), true},
      {"412WithoutCode", reply(412), false},
      {"409WithAtomicCode", reply(409, "terminal_commit_atomic_unsupported"), false},
      {"PrecommitRejected400", reply(400, "terminal_commit_precommit_rejected"), true},
      {"PrecommitRejected499", reply(499, "terminal_commit_precommit_rejected"), true},
      {"PrecommitRejected500", reply(500, "terminal_commit_precommit_rejected"), false},
      {"500", reply(500), false},
      {"NotABackendReply", base::New("404"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(terminalCommitAtomicUnsupported(c.err), c.want);
  }
}

// Needs both phrases in the detail, in any letter case, and the status must be 409.
TEST(StaleSessionEventEpochTest, NeedsBothPhrasesOnA409) {
  EXPECT_TRUE(staleSessionEventEpoch(
      reply(409, "", "Session history was CLEARED; Stale Event Batch refused")));
  EXPECT_FALSE(staleSessionEventEpoch(reply(409, "", "session history was cleared")));
  EXPECT_FALSE(staleSessionEventEpoch(reply(409, "", "stale event batch")));
  EXPECT_FALSE(
      staleSessionEventEpoch(reply(400, "", "session history was cleared: stale event batch")));
}

TEST(SessionEventConflictCursorTest, Table) {
  struct Case {
    const char* name;
    base::Error err;
    std::int64_t epoch;
    std::int64_t seq;
    std::optional<std::int64_t> want;
  };
  const std::string code = "session_event_conflict";
  // The cursor is taken only from a 409 with the session_event_conflict code, the same log epoch
  // as asked, both fields present, and a sequence no greater than the latest. For example, epoch 3
  // with seq 7 and latest 10 gives 10, while seq 11 gives nullopt.
  const Case cases[] = {
      {"Adopted", reply(409, code, "", 3, 10), 3, 7, 10},
      {"SequenceEqualToLatest", reply(409, code, "", 3, 10), 3, 10, 10},
      {"SequenceBeyondLatest", reply(409, code, "", 3, 10), 3, 11, std::nullopt},
      {"OtherEpoch", reply(409, code, "", 4, 10), 3, 7, std::nullopt},
      {"NoEpoch", reply(409, code, "", std::nullopt, 10), 3, 7, std::nullopt},
      {"NoLatest", reply(409, code, "", 3, std::nullopt), 3, 7, std::nullopt},
      {"OtherCode", reply(409, "conflict", "", 3, 10), 3, 7, std::nullopt},
      {"Not409", reply(400, code, "", 3, 10), 3, 7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sessionEventConflictCursor(c.err, c.epoch, c.seq), c.want);
  }
}

}  // namespace
}  // namespace workerhttp
