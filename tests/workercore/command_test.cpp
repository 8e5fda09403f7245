/*
 * Pins the JSON wire form of Command in both directions. ToJSON is compared with exact golden
 * strings, so member order, escaping and the choice between null and empty all matter.
 * UnmarshalJSON and FromJSON are checked for round trips, for how null, missing and unknown
 * members decode, and for leaving the target untouched when the input is malformed. The session
 * capability is decoded but never encoded, so each round trip compares against a command with it
 * cleared.
 */
#include "workercore/command.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"

namespace workercore {
namespace {

// Every member gets a distinct non-default value, and the directory and prompt hold <, > and &, so
// the golden string also pins how the encoder escapes them.
Command fullCommand() {
  Command command;
  command.SessionCapability = secret::NewValue("cap-secret");
  command.ID = "cmd-1";
  command.SessionID = "sess-1";
  command.Type = "start";
  command.Tool = "codex";
  command.Model = "gpt-5";
  command.ThinkingDepth = "high";
  command.ServiceTier = "flex";
  command.Directory = "/work/a<b>";
  command.TemporaryDir = true;
  command.Prompt = "fix & ship";
  command.PromptOrigin = "human_chat_v1";
  // The second attachment has an empty mime and a zero size, and both are still written out rather
  // than dropped.
  command.Attachments = {{"f1", "a.png", "image/png", 12}, {"f2", "b", "", 0}};
  command.ResumeID = "native-9";
  command.Dangerous = true;
  command.ProfileID = "prof-1";
  command.ProfileIDs = {"p1", "p2"};
  // std::map keeps its keys sorted, which is why the golden string lists the second key given here
  // first.
  command.ToolHomes = std::map<std::string, std::string>{{"codex", "/h/c"}, {"claude", "/h/a"}};
  command.RouteGeneration = 3;
  command.RuntimeID = "rt-1";
  command.Prewarm = true;
  command.ExecutionID = "exec-1";
  command.ExecutionRevision = 7;
  command.ExecutionClaimID = "claim-1";
  command.BoundaryID = "bnd-1";
  command.InputSeq = 2;
  command.EventCursorVersion = "session-event-cursor/v1";
  command.LogEpoch = 4;
  command.LatestSeq = 99;
  return command;
}

constexpr const char* kFullCommandJSON =
    R"({"id":"cmd-1","session_id":"sess-1","type":"start","tool":"codex","model":"gpt-5",)"
    R"("thinking_depth":"high","service_tier":"flex","dir":"/work/a\u003cb\u003e",)"
    R"("temporary_dir":true,"prompt":"fix \u0026 ship","prompt_origin":"human_chat_v1",)"
    R"("attachments":[{"file_id":"f1","name":"a.png","mime":"image/png","size":12},)"
    R"({"file_id":"f2","name":"b","mime":"","size":0}],"resume_id":"native-9",)"
    R"("dangerous":true,"profile_id":"prof-1","profile_ids":["p1","p2"],)"
    R"("tool_homes":{"claude":"/h/a","codex":"/h/c"},"worker_route_generation":3,)"
    R"("runtime_id":"rt-1","prewarm":true,"execution_id":"exec-1","execution_revision":7,)"
    R"("execution_claim_id":"claim-1","boundary_id":"bnd-1","input_seq":2,)"
    R"("event_cursor_version":"session-event-cursor/v1","log_epoch":4,"latest_seq":99})";

// Every scalar member is written at its zero value, attachments and profile_ids are left out when
// empty, and tool_homes is null because the optional is unset.
constexpr const char* kEmptyCommandJSON =
    R"({"id":"","session_id":"","type":"","tool":"","model":"","thinking_depth":"",)"
    R"("service_tier":"","dir":"","temporary_dir":false,"prompt":"","prompt_origin":"",)"
    R"("resume_id":"","dangerous":false,"profile_id":"","tool_homes":null,)"
    R"("worker_route_generation":0,"runtime_id":"","prewarm":false,"execution_id":"",)"
    R"("execution_revision":0,"execution_claim_id":"","boundary_id":"","input_seq":0,)"
    R"("event_cursor_version":"","log_epoch":0,"latest_seq":0})";

TEST(CommandEncodeTest, WritesEveryMemberInOrderAndNeverTheCapability) {
  EXPECT_EQ(fullCommand().ToJSON(), kFullCommandJSON);
}

TEST(CommandEncodeTest, LeavesOutEmptyListsAndWritesAbsentToolHomesAsNull) {
  EXPECT_EQ(Command().ToJSON(), kEmptyCommandJSON);
}

// emplace makes the optional present but empty, and that must encode as {} rather than null.
TEST(CommandEncodeTest, WritesEmptyToolHomesAsAnEmptyObject) {
  Command command;
  command.ToolHomes.emplace();
  std::string encoded = command.ToJSON();
  EXPECT_NE(encoded.find(R"("tool_homes":{},)"), std::string::npos) << encoded;
}

TEST(CommandDecodeTest, RoundTripKeepsEveryMemberButTheCapability) {
  Command decoded;
  // UnmarshalJSON returns an error that is empty on success, which is why success is checked with
  // ASSERT_FALSE.
  ASSERT_FALSE(decoded.UnmarshalJSON(fullCommand().ToJSON()));
  Command want = fullCommand();
  // The capability is cleared here because ToJSON never writes it, so the decoded command can't
  // carry it.
  want.SessionCapability = secret::Value();
  EXPECT_EQ(decoded, want);
  EXPECT_TRUE(decoded.SessionCapability.Empty());
}

TEST(CommandDecodeTest, KeepsNullAndEmptyToolHomesApart) {
  struct Case {
    const char* name;
    const char* json;
    bool present;
  };
  const Case cases[] = {
      {"Missing", R"({"id":"c"})", false},
      {"Null", R"({"tool_homes":null})", false},
      {"Empty", R"({"tool_homes":{}})", true},
  };
  // A missing tool_homes and a null one both leave the optional unset, and only {} makes it
  // present, which mirrors the encoder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command;
    ASSERT_FALSE(command.UnmarshalJSON(c.json));
    EXPECT_EQ(command.ToolHomes.has_value(), c.present);
  }
}

TEST(CommandDecodeTest, ReadsTheSessionCapability) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  };
  const Case cases[] = {
      {"Present", R"({"id":"c","session_capability":"cap-1"})", "cap-1"},
      {"EmptyText", R"({"id":"c","session_capability":""})", ""},
      {"Null", R"({"id":"c","session_capability":null})", ""},
      {"Missing", R"({"id":"c"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command;
    // The capability is seeded so each case shows that decoding replaces it: even a missing or
    // null capability resets it to empty rather than keeping the old value.
    command.SessionCapability = secret::NewValue("held-before");
    ASSERT_FALSE(command.UnmarshalJSON(c.json));
    EXPECT_EQ(command.SessionCapability.Reveal(), c.want);
    EXPECT_EQ(command.ID, "c");
  }
}

TEST(CommandDecodeTest, ReplacesEveryMemberOfTheCommandDecodedInto) {
  Command command = fullCommand();
  // Decoding resets every member the input leaves out, and the unknown member is skipped without
  // an error.
  ASSERT_FALSE(command.UnmarshalJSON(R"({"id":"other","unknown_member":[1,2]})"));
  Command want;
  want.ID = "other";
  EXPECT_EQ(command, want);
}

// Every bad input must make UnmarshalJSON fail and leave every member, the capability included,
// exactly as fullCommand set it, so decoding is all or nothing.
TEST(CommandDecodeTest, MalformedInputLeavesTheCommandUntouched) {
  struct Case {
    const char* name;
    const char* json;
  };
  // Integer members refuse 1.5 and even 1.0, and 9223372036854775808 is one past the largest
  // int64. An empty string, and anything after the object, also count as malformed.
  const Case cases[] = {
      {"Syntax", R"({"id":)"},
      {"TrailingData", R"({"id":"x"} {})"},
      {"NotAnObject", R"(["id"])"},
      {"WrongTextType", R"({"id":5})"},
      {"FractionalInteger", R"({"input_seq":1.5})"},
      {"IntegerWrittenAsFloat", R"({"log_epoch":1.0})"},
      {"IntegerOutOfRange", R"({"latest_seq":9223372036854775808})"},
      {"WrongBoolType", R"({"prewarm":"true"})"},
      {"AttachmentsNotAList", R"({"attachments":{}})"},
      {"AttachmentNotAnObject", R"({"attachments":["f"]})"},
      {"AttachmentSizeText", R"({"attachments":[{"size":"1"}]})"},
      {"ProfileIDNotText", R"({"profile_ids":[1]})"},
      {"ToolHomesNotAnObject", R"({"tool_homes":["a"]})"},
      {"ToolHomeNotText", R"({"tool_homes":{"codex":1}})"},
      {"CapabilityNotText", R"({"session_capability":7})"},
      {"Empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command command = fullCommand();
    EXPECT_TRUE(command.UnmarshalJSON(c.json));
    EXPECT_EQ(command, fullCommand());
    EXPECT_EQ(command.SessionCapability.Reveal(), "cap-secret");
  }
}

TEST(CommandDecodeTest, NullMembersReadAsAbsent) {
  Command command;
  ASSERT_FALSE(command.UnmarshalJSON(
      R"({"id":null,"attachments":null,"profile_ids":null,"input_seq":null,"prewarm":null,)"
      R"("tool_homes":{"codex":null}})"));
  // A null member reads as if it were missing. A null inside tool_homes instead becomes an empty
  // string under a key that is kept, so the map stays present.
  Command want;
  want.ToolHomes = std::map<std::string, std::string>{{"codex", ""}};
  EXPECT_EQ(command, want);
}

TEST(CommandDecodeTest, FromJSONAppliesTheSameRules) {
  // FromJSON starts from an already parsed value, and the same input read through it must still
  // pick up the capability and the integer members.
  nlohmann::json value = *base::json::Parse(R"({"id":"c","session_capability":"s","input_seq":3})");
  base::Result<Command> command = Command::FromJSON(value);
  ASSERT_TRUE(command.has_value()) << command.error().message();
  EXPECT_EQ(command->ID, "c");
  EXPECT_EQ(command->InputSeq, 3);
  EXPECT_EQ(command->SessionCapability.Reveal(), "s");
}

}  // namespace
}  // namespace workercore
