// The reconciliation request read from reconcile-update-journal's standard input: its
// size bounds, strict decoding, one value only and the members' own rules.
#include "cmd/quorbel-worker-next/stopped_source_request.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/system/hash.h"
#include "cmd/quorbel-worker-next/config/usage_error.h"
#include "support/json_round_trip.h"
#include "support/worker_run/stopped_source_request_sample.h"

namespace {

using nlohmann::json;

json validRequest() { return workerrun::StoppedSourceRequestSample(); }

// The valid request followed by white space up to exactly `size` bytes.
std::string paddedTo(std::size_t size) {
  std::string text = validRequest().dump();
  text.resize(size, ' ');
  return text;
}

const std::string kSize =
    "stopped Worker reconciliation request must be nonempty JSON up to 64 KiB";
const std::string kInvalid = "invalid stopped Worker reconciliation request";
const std::string kOneValue = "stopped Worker reconciliation request must contain one JSON value";
const std::string kIncomplete =
    "stopped Worker reconciliation request has incomplete exact source identity";

// Each case changes one member of a fresh copy of the valid sample, so a rejection can only come
// from that change.
std::string with(const std::function<void(json&)>& change) {
  json request = validRequest();
  change(request);
  return request.dump();
}

// Each case's wantError is compared with the whole message, so rewording a message in the parser
// breaks the matching cases. The kSize bound is inclusive: paddedTo(65536) is accepted and one
// more byte is refused.
TEST(StoppedSourceRequestTest, Table) {
  const struct {
    const char* name;
    std::string text;
    std::string wantError;  // Empty: accepted.
  } cases[] = {
      {"Empty", "", kSize},
      {"ExactlyTheLimit", paddedTo(65536), ""},
      {"OneByteOver", paddedTo(65537), kSize},
      {"TrailingWhiteSpace", validRequest().dump() + " \n\t", ""},
      {"ExtraKey", with([](json& r) { r["extra"] = 1; }), kInvalid},
      {"WrongType", with([](json& r) { r["source_pid"] = "4242"; }), kInvalid},
      {"FractionalGeneration", with([](json& r) { r["expected_generation"] = 1.5; }), kInvalid},
      {"Malformed", "{\"worker_id\":", kInvalid},
      {"NotAnObject", "[]", kInvalid},
      {"TwoObjects", validRequest().dump() + validRequest().dump(), kOneValue},
      {"TrailingGarbage", validRequest().dump() + " x", kOneValue},
      {"NulAndGarbage", validRequest().dump() + std::string("\0garbage", 8), kOneValue},
      {"UpperCaseManifest", with([](json& r) { r["manifest_sha256"] = std::string(64, 'A'); }),
       kIncomplete},
      {"ShortManifest",
       with([](json& r) { r["manifest_sha256"] = base::SHA256Hex("m").substr(1); }), kIncomplete},
      {"GenerationZero", with([](json& r) { r["expected_generation"] = 0; }), kIncomplete},
      {"ProcessZero", with([](json& r) { r["source_pid"] = 0; }), kIncomplete},
      {"PaddedWorker", with([](json& r) { r["worker_id"] = " worker-1"; }), kIncomplete},
      {"MissingTransition", with([](json& r) { r.erase("transition_id"); }), kIncomplete},
      {"NullCapability", with([](json& r) { r["capability"] = nullptr; }), kIncomplete},
      // Only the members compared with the environment refuse surrounding blanks.
      {"PaddedCapability", with([](json& r) { r["capability"] = " c "; }), ""},
  };
  // SCOPED_TRACE names the case in any failure, since all cases share these few assertions.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = cmd::parseStoppedSourceRequest(c.text);
    if (c.wantError.empty()) {
      // The streamed message is only evaluated when the expectation fails, that is, when request
      // holds an error to show.
      EXPECT_TRUE(request) << request.error().message();
      continue;
    }
    // ASSERT rather than EXPECT: reading error() on a request that parsed would be meaningless, so
    // the case stops here.
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message(), c.wantError);
    // Every refusal, whether of size, syntax, trailing values or the identity members, must also
    // be a usageError, not only carry the right text.
    EXPECT_NE(base::As<cmd::usageError>(request.error()), nullptr);
  }
}

// The parsed form of the valid sample must survive the JSON round trip that
// testsupport::ExpectJSONRoundTrip checks.
TEST(StoppedSourceRequestTest, RoundTrips) {
  auto request = cmd::parseStoppedSourceRequest(validRequest().dump());
  ASSERT_TRUE(request);
  testsupport::ExpectJSONRoundTrip(*request);
}

}  // namespace
