/*
 * Tests how one control line is turned into a workercontrol::message, how meetsFieldRules judges
 * that message against a given instant, which operation names knownOperation accepts, and how
 * fingerprint hashes the members. sample() is the baseline. Decoding tests compare their results
 * with it. Rule and fingerprint tests copy it and change one member at a time, so any difference
 * in the result comes from that member alone.
 */
#include "workercontrol/message.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// 2026-01-01T00:00:00Z.
const base::Time kNow = base::Time(std::chrono::milliseconds(1767225600000));
// The same instant as kNow, in Unix milliseconds. Deadlines are set relative to it, so they line
// up exactly with the time meetsFieldRules is given.
constexpr std::int64_t kNowMS = 1767225600000;

// All seven members are set. The deadline equals kNowMS, which meetsFieldRules refuses, so the
// rule tests move it ahead before judging (see the table loop).
workercontrol::message sample() {
  return {.ProtocolVersion = 1,
          .RequestID = "req-1",
          .TransitionID = "tr-1",
          .Operation = "status",
          .ExpectedRuntimeID = "rt-1",
          .DeadlineUnixMS = kNowMS,
          .Nonce = "0123456789abcdef"};
}

// The members come in reverse order, with an unknown nested member and a trailing newline.
// Decoding must match members by name, skip "extra" whatever its shape, and accept the newline,
// giving exactly sample().
TEST(DecodeMessageTest, ReadsTheSevenMembersAndIgnoresOthers) {
  auto decoded = workercontrol::decodeMessage(
      R"({"extra":{"x":[1]},"nonce":"0123456789abcdef","deadline_unix_ms":1767225600000,)"
      R"("expected_runtime_id":"rt-1","operation":"status","transition_id":"tr-1",)"
      R"("request_id":"req-1","protocol_version":1})"
      "\n");
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, sample());
}

// A JSON null counts the same as an absent member. Both give the default-constructed message:
// empty texts and zero numbers.
TEST(DecodeMessageTest, NullAndAbsentMembersReadAsEmpty) {
  auto decoded = workercontrol::decodeMessage(R"({"request_id":null})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, workercontrol::message{});
}

// Each line must fail to decode. The cases are broken JSON, a non-object, two top-level values,
// and a wrong member type. A number with a fraction part is refused where an integer is wanted,
// even when its value is whole (1.0). So is a deadline too big for a 64-bit integer.
TEST(DecodeMessageTest, RefusesWhatIsNotOneObjectOfTheRightTypes) {
  struct Case {
    const char* name;
    const char* line;
  } cases[] = {
      {"NotJSON", "{"},
      {"Array", "[]"},
      {"TwoValues", "{} {}"},
      {"TextVersion", R"({"protocol_version":"1"})"},
      {"FractionVersion", R"({"protocol_version":1.0})"},
      {"NumberRequestID", R"({"request_id":7})"},
      {"FractionDeadline", R"({"deadline_unix_ms":1.5})"},
      {"HugeDeadline", R"({"deadline_unix_ms":99999999999999999999})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(workercontrol::decodeMessage(c.line));
  }
}

// The deadline must be strictly after now and at most 120000 ms ahead. Worked through: kNowMS + 1
// and kNowMS + 120000 pass, while kNowMS and kNowMS + 120001 fail. Operation and nonce are not
// judged by these rules.
TEST(MeetsFieldRulesTest, Table) {
  struct Case {
    const char* name;
    void (*change)(workercontrol::message&);
    bool want;
  } cases[] = {
      {"OneMillisecondAhead", [](workercontrol::message& m) { m.DeadlineUnixMS = kNowMS + 1; },
       true},
      {"Exactly120SecondsAhead",
       [](workercontrol::message& m) { m.DeadlineUnixMS = kNowMS + 120000; }, true},
      {"NowIsTooLate", [](workercontrol::message& m) { m.DeadlineUnixMS = kNowMS; }, false},
      {"PastIsTooLate", [](workercontrol::message& m) { m.DeadlineUnixMS = kNowMS - 5000; }, false},
      {"OneMillisecondPast120Seconds",
       [](workercontrol::message& m) { m.DeadlineUnixMS = kNowMS + 120001; }, false},
      {"VersionTwo", [](workercontrol::message& m) { m.ProtocolVersion = 2; }, false},
      {"NoRequestID", [](workercontrol::message& m) { m.RequestID.clear(); }, false},
      {"NoTransitionID", [](workercontrol::message& m) { m.TransitionID.clear(); }, false},
      {"NoExpectedRuntimeID", [](workercontrol::message& m) { m.ExpectedRuntimeID.clear(); },
       false},
      {"UnknownOperationIsNotAFieldRule", [](workercontrol::message& m) { m.Operation = "reboot"; },
       true},
      {"EmptyNonceIsNotAFieldRule", [](workercontrol::message& m) { m.Nonce.clear(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workercontrol::message request = sample();
    // The deadline is put 1000 ms ahead first, so cases that change some other member are judged
    // on that member alone.
    request.DeadlineUnixMS = kNowMS + 1000;
    c.change(request);
    EXPECT_EQ(workercontrol::meetsFieldRules(request, kNow), c.want);
  }
}

// Here now lies 999 µs into millisecond kNowMS. A deadline naming that millisecond is refused.
// kNowMS + 1, only 1 µs away, is accepted.
TEST(MeetsFieldRulesTest, TheCurrentMillisecondIsTooLateEvenPartWayThroughIt) {
  workercontrol::message request = sample();
  request.DeadlineUnixMS = kNowMS;
  EXPECT_FALSE(workercontrol::meetsFieldRules(request, kNow + 999us));
  request.DeadlineUnixMS = kNowMS + 1;
  EXPECT_TRUE(workercontrol::meetsFieldRules(request, kNow + 999us));
}

// Matching is exact. Other letter case, a trailing space, the empty text and a shorter related
// name are all refused.
TEST(KnownOperationTest, OnlyTheFive) {
  for (const char* operation :
       {"status", "prepare_drain", "commit_drain", "abort_drain", "interrupt_for_update"})
    EXPECT_TRUE(workercontrol::knownOperation(operation)) << operation;
  for (const char* operation : {"", "Status", "status ", "interrupt"})
    EXPECT_FALSE(workercontrol::knownOperation(operation)) << operation;
}

// The hashed text lists the members in the order shown here, not alphabetically. The result is
// compared as lowercase hex.
TEST(FingerprintTest, HashesTheMembersInTableOrder) {
  // SHA-256 of {"protocol_version":1,"request_id":"req-1","transition_id":"tr-1",
  // "operation":"status","expected_runtime_id":"rt-1","deadline_unix_ms":1767225600000,
  // "nonce":"0123456789abcdef"}.
  EXPECT_EQ(workercontrol::fingerprint(sample()),
            "9657d080163dd8b655599e501ca0c9b9605c315f162b5fe295a58f014acc97f9");
}

// fingerprint must escape '<' the same way, so this digest differs from one taken over the raw
// byte.
TEST(FingerprintTest, EscapesTextsTheWayTheEncoderDoes) {
  workercontrol::message request = sample();
  request.RequestID = "a<b";  // Encoded as "a\u003cb".
  EXPECT_EQ(workercontrol::fingerprint(request),
            "0e8cd196ffbba34fa8c1a6a3b457119334f6ceda8a5f83ec551e7b5c46a27a78");
}

// Each change touches one member. Every one must change the digest, so no member is left out of
// the hashed text.
TEST(FingerprintTest, EveryMemberCounts) {
  const std::string base = workercontrol::fingerprint(sample());
  void (*changes[])(workercontrol::message&) = {
      [](workercontrol::message& m) { m.ProtocolVersion = 2; },
      [](workercontrol::message& m) { m.RequestID += "x"; },
      [](workercontrol::message& m) { m.TransitionID += "x"; },
      [](workercontrol::message& m) { m.Operation = "commit_drain"; },
      [](workercontrol::message& m) { m.ExpectedRuntimeID += "x"; },
      [](workercontrol::message& m) { m.DeadlineUnixMS += 1; },
      [](workercontrol::message& m) { m.Nonce += "x"; },
  };
  for (auto change : changes) {
    workercontrol::message request = sample();
    change(request);
    EXPECT_NE(workercontrol::fingerprint(request), base);
  }
}

}  // namespace
