// The wire format: decoding and classifying lines, request keys, integer codes and
// the frames the client writes.
#include "velmorrow/codex/appserver/protocol.h"

#include <gtest/gtest.h>

#include "velmorrow/codex/appserver/errors.h"
#include "velmorrow/codex/appserver/types.h"

namespace velmorrow::codex::appserver {
namespace {

// Number ids keep their text as written ("7.0", "7e0", "-0", "3.50"), which encodeServerAnswer
// later writes back; string ids give empty text. Only the first JSON value on a line is read, and
// whatever follows, even text that is not JSON, is ignored.
TEST(DecodeLineTest, KeepsTheFirstValueAndTheIDAsWritten) {
  struct Case {
    const char* name;
    const char* line;
    const char* wantID;  // The id's number text; "" when it is not a number.
  };
  const Case cases[] = {
      {"Integer", R"({"id":7,"result":{}})", "7"},
      {"Fraction", R"({"id":7.0,"result":{}})", "7.0"},
      {"Exponent", R"({"id":7e0,"result":{}})", "7e0"},
      {"NegativeZero", R"({"id":-0,"result":{}})", "-0"},
      {"Text", R"({"id":"7","result":{}})", ""},
      {"SecondObjectIgnored", R"({"id":1,"result":{}} {"id":2.5})", "1"},
      {"TrailingGarbageIgnored", R"({"id":3.50} not json)", "3.50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = decodeLine(c.line);
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(message->idNumberText, c.wantID);
  }
}

// "null" parses but is not an object, whereas an array is reported as invalid JSON; every case is
// an ErrProtocolViolation.
TEST(DecodeLineTest, RefusesWhatIsNotAnObject) {
  struct Case {
    const char* name;
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"Null", "null", "codex app-server: protocol violation: message is not an object"},
      {"Array", "[1]", "codex app-server: protocol violation: invalid JSON: "},
      {"Broken", "{\"id\":", "codex app-server: protocol violation: invalid JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = decodeLine(c.line);
    ASSERT_FALSE(message);
    EXPECT_TRUE(base::Is(message.error(), ErrProtocolViolation));
    // rfind at position 0 checks for a prefix, because parser detail follows the fixed text.
    EXPECT_EQ(message.error().message().rfind(c.want, 0), 0u) << message.error().message();
  }
}

// A string method, even an empty one, together with an id, even a null one, makes a server
// request, and a method alone makes a notification. A non-string method counts as no method: with
// an id the message is a response, without one it is refused.
TEST(ClassifyTest, MethodMustBeTextIDMayBeAnything) {
  struct Case {
    const char* name;
    const char* message;
    messageKind want;
  };
  const Case cases[] = {
      {"Request", R"({"id":1,"method":"x"})", messageKind::ServerRequest},
      {"EmptyMethodRequest", R"({"id":1,"method":""})", messageKind::ServerRequest},
      {"NullID", R"({"id":null,"method":"x"})", messageKind::ServerRequest},
      {"Notification", R"({"method":"x"})", messageKind::Notification},
      {"Response", R"({"id":1})", messageKind::Response},
      {"NumericMethodIsResponse", R"({"id":1,"method":42})", messageKind::Response},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = classify(nlohmann::json::parse(c.message));
    ASSERT_TRUE(kind) << kind.error().message();
    EXPECT_EQ(*kind, c.want);
  }
  auto neither = classify(nlohmann::json::parse(R"({"method":42})"));
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(),
            "codex app-server: protocol violation: message has neither method nor id");
}

TEST(RequestKeyTest, NumbersAsWrittenTextsEncoded) {
  EXPECT_EQ(requestKey(7, "7").value(), "7");
  EXPECT_EQ(requestKey(7.0, "7.0").value(), "7.0");
  EXPECT_EQ(requestKey("7", "").value(), "\"7\"");
  EXPECT_EQ(requestKey("<a>", "").value(), R"("\u003ca\u003e")");
  for (const nlohmann::json& id : {nlohmann::json(nullptr), nlohmann::json(true),
                                   nlohmann::json::object(), nlohmann::json::array()}) {
    auto key = requestKey(id, "");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), "codex app-server: protocol violation: invalid request id");
  }
}

// Anything but a decimal integer literal that fits int64 gives 0: one past INT64_MAX, "1.5",
// "2.0", "1e2" and strings. A 0 result therefore cannot tell a real 0 from a failure.
TEST(NumberInt64Test, OnlyDecimalIntegersThatFit) {
  EXPECT_EQ(numberInt64(nlohmann::json::parse("-32601")), -32601);
  EXPECT_EQ(numberInt64(nlohmann::json::parse("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(numberInt64(nlohmann::json::parse("9223372036854775808")), 0);
  EXPECT_EQ(numberInt64(nlohmann::json::parse("1.5")), 0);
  EXPECT_EQ(numberInt64(nlohmann::json::parse("2.0")), 0);
  EXPECT_EQ(numberInt64(nlohmann::json::parse("1e2")), 0);
  EXPECT_EQ(numberInt64(nlohmann::json::parse("\"7\"")), 0);
}

// Keys come out as id, method, params, with no jsonrpc member, and the frame ends with a newline.
TEST(EncodeTest, FramesHaveNoJSONRPCMemberAndEndTheLine) {
  EXPECT_EQ(encodeRequest(3, "thread/start", {{"cwd", "/w"}}),
            "{\"id\":3,\"method\":\"thread/start\",\"params\":{\"cwd\":\"/w\"}}\n");
  EXPECT_EQ(encodeNotification("initialized", nlohmann::json::object()),
            "{\"method\":\"initialized\",\"params\":{}}\n");
}

// The id is given as text and written unchanged, so "7.0" stays 7.0 and "\"a\"" stays a string;
// error comes before id, and inside it code, message, data.
TEST(EncodeTest, ServerAnswersWriteTheIDBackExactly) {
  ServerResponse result;
  result.Result = {{"decision", "accept"}};
  EXPECT_EQ(encodeServerAnswer("7.0", result).value(),
            "{\"id\":7.0,\"result\":{\"decision\":\"accept\"}}\n");

  ServerResponse error;
  error.Error = RPCError{};
  error.Error->Code = -1;
  error.Error->Message = "no";
  EXPECT_EQ(encodeServerAnswer("\"a\"", error).value(),
            "{\"error\":{\"code\":-1,\"message\":\"no\"},\"id\":\"a\"}\n");
  // Data is JSON text that is parsed and written compactly, so "[1,\n 2]" becomes [1,2].
  error.Error->Data = "[1,\n 2]";
  EXPECT_EQ(encodeServerAnswer("1", error).value(),
            "{\"error\":{\"code\":-1,\"message\":\"no\",\"data\":[1,2]},\"id\":1}\n");
  // Data that does not parse fails the encoding with a protocol violation.
  error.Error->Data = "{broken";
  auto broken = encodeServerAnswer("1", error);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind(
                "codex app-server: protocol violation: encode request: json: ", 0),
            0u);
}

// A recovery message is the code, plus ": detail" when one is given. IsRecovery still finds the
// code through Wrap and matches only that code. An RPCError held in a base::Error prints its code
// and message and matches ErrRPC.
TEST(ErrorTextTest, RecoveryAndRPCErrors) {
  EXPECT_EQ(Recovery(kEventTimeout, "context deadline exceeded").message(),
            "codex app-server: recovery required: event_timeout: context deadline exceeded");
  EXPECT_EQ(Recovery(kSandboxPolicyInvalid).message(),
            "codex app-server: recovery required: sandbox_policy_invalid");
  EXPECT_TRUE(base::Is(Recovery(kEventTimeout), ErrRecoveryRequired));
  EXPECT_TRUE(IsRecovery(base::Wrap(Recovery(kEventTimeout), "wait"), kEventTimeout));
  EXPECT_FALSE(IsRecovery(Recovery(kEventTimeout), kConnectionReplaced));
  auto rpc = std::make_shared<RPCError>();
  rpc->Code = -32600;
  rpc->Message = "bad";
  base::Error err(rpc);
  EXPECT_EQ(err.message(), "codex app-server: JSON-RPC error: -32600: bad");
  EXPECT_TRUE(base::Is(err, ErrRPC));
}

}  // namespace
}  // namespace velmorrow::codex::appserver
