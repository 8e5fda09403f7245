// session_history: the cursor forms, the event blocks and their payload text, coverage
// merging, and the paging under a byte budget against the fake backend's session log.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcpserve/backend/value_text.h"
#include "mcpserve/backend_tool_harness.h"
#include "mcpserve/sessions/history_cursor.h"
#include "mcpserve/sessions/history_page.h"

namespace {

using nlohmann::json;

// One row of the Forms table: the tool arguments handed to historyCursor, the after-sequence and
// opaque cursor text the parsed start must hold, or, when wantError is non-empty, a prefix the
// error message must begin with.
struct CursorCase {
  const char* name;
  json arguments;
  std::int64_t wantAfter;
  const char* wantCursor;
  const char* wantError;  // "" when it reads.
};

// The rows fix the precedence: a cursor that is present, non-zero and non-empty wins; otherwise
// offset is read the same way. Numbers truncate (15.9 gives 15), decimal text is trimmed, text
// with a dot passes through untouched as the opaque cursor with after 0, and the encoded form
// reads as after 42 with or without padding. Booleans, lists and negatives are refused, while a
// null offset just means start at 0.
TEST(HistoryCursorTest, Forms) {
  const CursorCase cases[] = {
      {"Absent", json::object(), 0, "", ""},
      {"Number", {{"cursor", 15}}, 15, "", ""},
      {"FractionTruncated", {{"cursor", 15.9}}, 15, "", ""},
      {"DecimalText", {{"cursor", " 15 "}}, 15, "", ""},
      {"DottedTextIsOpaque", {{"cursor", "a.b"}}, 0, "a.b", ""},
      {"EncodedPadded", {{"cursor", "eyJhZnRlcl9zZXEiOjQyfQ=="}}, 42, "", ""},
      {"EncodedUnpadded", {{"cursor", "eyJhZnRlcl9zZXEiOjQyfQ"}}, 42, "", ""},
      {"OffsetWhenCursorAbsent", {{"offset", 7}}, 7, "", ""},
      {"OffsetWhenCursorZero", {{"cursor", 0}, {"offset", "7"}}, 7, "", ""},
      {"OffsetWhenCursorEmpty", {{"cursor", ""}, {"offset", 7}}, 7, "", ""},
      {"CursorWinsOverOffset", {{"cursor", 3}, {"offset", 7}}, 3, "", ""},
      {"NullOffset", {{"offset", nullptr}}, 0, "", ""},
      {"Negative", {{"cursor", -1}}, 0, "", "cursor must be non-negative"},
      {"Boolean", {{"cursor", true}}, 0, "", "cursor must be an integer or string"},
      {"List", {{"offset", json::array()}}, 0, "", "cursor must be an integer or string"},
      {"NotBase64", {{"cursor", "!!"}}, 0, "", "invalid opaque session history cursor: "},
      // "bm90IGpzb24" is "not json".
      {"NotJSON", {{"cursor", "bm90IGpzb24"}}, 0, "", "invalid opaque session history cursor: "},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = mcpserve::historyCursor(c.arguments);
    // Testing the first character tells the success rows, whose wantError is the empty literal,
    // from the refusal rows.
    if (*c.wantError != '\0') {
      ASSERT_FALSE(start);
      // Only a prefix is pinned because the two invalid-cursor messages carry a decoder detail
      // after the colon that the test leaves open.
      EXPECT_TRUE(start.error().message().starts_with(c.wantError)) << start.error().message();
      continue;
    }
    ASSERT_TRUE(start) << start.error().message();
    // The whole historyStart is compared, so numeric forms must leave the opaque cursor empty and
    // opaque forms must leave after at 0.
    EXPECT_EQ(*start, (mcpserve::historyStart{c.wantAfter, c.wantCursor}));
  }
}

// pythonString renders values in Python literal style: null becomes None, booleans True and False,
// strings inside containers are single-quoted with a quote or backslash escaped, and keys come out
// in nlohmann's sorted order. Whole numbers drop the fraction up to 100000, but 1e6 switches to
// exponent form whether stored as a float or as the integer 1000000. A bare top-level string comes
// back without quotes.
TEST(ValueTextTest, PythonForm) {
  struct Case {
    json value;
    const char* want;
  } cases[] = {
      {{{"b", 2}, {"a", "x'y"}}, R"({'a': 'x\'y', 'b': 2})"},
      {3.0, "3"},
      {1e5, "100000"},
      {1e6, "1e+06"},
      {1000000, "1e+06"},
      {0.5, "0.5"},
      {nullptr, "None"},
      {json::array({true, false, "a\\b", nullptr}), R"([True, False, 'a\\b', None])"},
      {"plain 'text'", "plain 'text'"},
      {{{"nested", {{"k", json::array({1})}}}}, "{'nested': {'k': [1]}}"},
  };
  for (const Case& c : cases) {
    // The cases have no names, so the dumped value labels a failing row.
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(mcpserve::pythonString(c.value), c.want);
  }
  // Unlike pythonString on a bare string, pythonRepr adds the surrounding quotes, and the newline
  // stays a raw character.
  EXPECT_EQ(mcpserve::pythonRepr("line\nbreak"), "'line\nbreak'") << "nothing else escaped";
}

TEST(ValueTextTest, DefaultForm) {
  // defaultText writes objects as map[key:value ...] in key order, null as <nil>, and arrays
  // space-separated in brackets with strings unquoted.
  EXPECT_EQ(mcpserve::defaultText({{"b", {1, "x"}}, {"a", nullptr}}), "map[a:<nil> b:[1 x]]");
  EXPECT_EQ(mcpserve::defaultText(1e6), "1e+06");
  EXPECT_EQ(mcpserve::defaultText(false), "false");
}

// Each event becomes a header "[event N | source | type]", the body, and a newline. N is
// session_seq truncated (4.7 gives 4), and 0 when missing or text ("7"). The source is
// run:<work_run_id> when that id is non-empty, else stream:<stream_kind>, else stream:legacy; the
// type defaults to output. The body is text, whose own trailing newline is not doubled; empty or
// missing text falls back to the payload in Python form, and a null payload leaves an empty body,
// so the block ends in two newlines.
TEST(HistoryEventTextTest, Blocks) {
  struct Case {
    const char* name;
    json event;
    const char* want;
  } cases[] = {
      {"Run",
       {{"session_seq", 3}, {"work_run_id", "r1"}, {"event_type", "tool_call"}, {"text", "ls"}},
       "[event 3 | run:r1 | tool_call]\nls\n"},
      {"Stream",
       {{"session_seq", 4.7}, {"stream_kind", "assistant"}, {"text", "hi\n"}},
       "[event 4 | stream:assistant | output]\nhi\n"},
      {"Legacy",
       {{"work_run_id", ""}, {"payload", {{"b", 2}, {"a", "x'y"}}}},
       "[event 0 | stream:legacy | output]\n{'a': 'x\\'y', 'b': 2}\n"},
      {"EmptyTextFallsToPayload",
       {{"text", ""}, {"payload", 1e6}},
       "[event 0 | stream:legacy | output]\n1e+06\n"},
      {"NoBody",
       {{"session_seq", "7"}, {"payload", nullptr}},
       "[event 0 | stream:legacy | output]\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mcpserve::historyEventText(c.event), c.want);
  }
}

// mergeCoverage folds one page's coverage into the running total: sources are appended unless
// already present, complete stays true only while every page says true, partial becomes true once
// any page says so, and details merge key by key with later values replacing earlier ones.
TEST(MergeCoverageTest, FoldsPages) {
  json coverage{{"sources", json::array()}, {"complete", true}, {"partial", false}};
  mcpserve::mergeCoverage(
      coverage,
      {{"sources", {"events", 1}}, {"complete", true}, {"details", {{"a", 1}, {"b", 1}}}});
  // A page that is not an object leaves the total unchanged.
  mcpserve::mergeCoverage(coverage, "not an object");
  // Here "events" is already listed and "1" matches the number 1 by its printed form, so only
  // "log" is appended; "yes" is not boolean true, so complete drops to false.
  mcpserve::mergeCoverage(coverage, {{"sources", {"events", "1", "log"}},
                                     {"complete", "yes"},
                                     {"partial", true},
                                     {"details", {{"b", 2}}}});
  // A later true complete cannot restore false, and a later false partial cannot clear true.
  mcpserve::mergeCoverage(coverage, {{"complete", true}, {"partial", false}});
  EXPECT_EQ(coverage, (json{{"sources", {"events", 1, "log"}},
                            {"complete", false},
                            {"partial", true},
                            {"details", {{"a", 1}, {"b", 2}}}}));
  EXPECT_TRUE(mcpserve::containsAny(json::array({"true"}), true)) << "compared as printed";
  // The printed form of true is lower-case, so "True" does not match.
  EXPECT_FALSE(mcpserve::containsAny(json::array({"True"}), true));
  // 1.0 prints as 1, so the objects match.
  EXPECT_TRUE(mcpserve::containsAny(json::array({{{"a", 1}}}), json{{"a", 1.0}}));
}

// The calling session "s-me" has a log in the fake backend.
class SessionHistoryTest : public mcpservetest::BackendToolTest {
 protected:
  // Route under which the fake backend records reads of the calling session's log; queries()
  // filters on it.
  static constexpr const char* kLog = "/me/sessions/s-me/log";

  // The fake backend numbers appended events from 1 in order, which the expected headers such as
  // "[event 1 | stream:assistant | message]" rely on.
  void addEvents(int count, const std::string& text, const std::string& stream = "assistant") {
    for (int i = 0; i < count; ++i)
      backend_->State().SessionLogs().Append(
          "s-me", {{"stream_kind", stream}, {"event_type", "message"}, {"text", text}});
  }
  // The tool reports failures as ok:false inside its result, so a failed call yields null and the
  // expectations on the result fail along with this one.
  json history(const json& arguments) {
    auto result = call("session_history", arguments);
    EXPECT_TRUE(result) << "session_history never fails the call";
    return result ? *result : json();
  }
  // Query strings of every log request in send order, showing how each page was asked for.
  std::vector<std::string> queries() {
    std::vector<std::string> all;
    for (const auto& request : sent(kLog)) all.push_back(request.Query);
    return all;
  }
};

TEST_F(SessionHistoryTest, WholeLogInOneCall) {
  addEvents(2, "hello");
  // SetPageExtras attaches this coverage and these warnings to every page the fake returns for
  // s-me.
  backend_->State().SessionLogs().SetPageExtras(
      "s-me", {{"sources", {"events"}}, {"complete", true}, {"partial", false}}, {"w1"});
  json result = history(json::object());
  std::string blocks =
      "[event 1 | stream:assistant | message]\nhello\n"
      "[event 2 | stream:assistant | message]\nhello\n";
  // With no cursor given, cursor is 0; returned is the byte length of history; snapshot_seq
  // matches the last event here; and next_cursor and next_offset are empty strings when nothing is
  // left.
  EXPECT_EQ(result,
            (json{{"ok", true},
                  {"session_id", "s-me"},
                  {"history", blocks},
                  {"cursor", 0},
                  {"returned", blocks.size()},
                  {"snapshot_seq", 2},
                  {"has_more", false},
                  {"next_cursor", ""},
                  {"next_offset", ""},
                  {"coverage", {{"sources", {"events"}}, {"complete", true}, {"partial", false}}},
                  {"warnings", {"w1"}}}));
  // The default page is after_seq=0 with limit 20, and two events fit in one request.
  EXPECT_EQ(queries(), std::vector<std::string>{"after_seq=0&direction=after&limit=20"});
}

// From cursor "2" the first page holds events 3 to 22, and the backend's seq.22 cursor fetches 23
// to 25. Both pages carry w1, yet the result lists it once, and cursor echoes the argument as the
// text it was given.
TEST_F(SessionHistoryTest, PagesThroughTheLogWithItsCursorsAndListsWarningsOnce) {
  addEvents(25, "e");
  backend_->State().SessionLogs().SetPageExtras(
      "s-me", {{"sources", {"events"}}, {"complete", true}, {"partial", false}}, {"w1"});
  json result = history({{"cursor", "2"}});
  EXPECT_EQ(result["has_more"], false);
  EXPECT_TRUE(result["history"].get<std::string>().starts_with("[event 3 |"));
  EXPECT_NE(result["history"].get<std::string>().find("[event 25 |"), std::string::npos);
  EXPECT_EQ(result["warnings"], json::array({"w1"}));
  EXPECT_EQ(result["cursor"], "2");
  EXPECT_EQ(queries(), (std::vector<std::string>{"after_seq=2&direction=after&limit=20",
                                                 "cursor=seq.22&direction=after&limit=20"}));
}

// Opaque cursor text goes to the backend as cursor=, while the encoded and offset forms become
// after_seq. A backend 422 comes back as ok:false quoting method, path, status and body, and a
// boolean cursor is refused with a page-level prefix.
TEST_F(SessionHistoryTest, OpaqueAndEncodedCursorsReachTheBackend) {
  addEvents(5, "e");
  EXPECT_TRUE(
      history({{"cursor", "seq.3"}})["history"].get<std::string>().starts_with("[event 4 |"));
  EXPECT_EQ(queries().back(), "cursor=seq.3&direction=after&limit=20");
  history({{"cursor", "eyJhZnRlcl9zZXEiOjQyfQ"}});
  EXPECT_EQ(queries().back(), "after_seq=42&direction=after&limit=20");
  json offset = history({{"offset", 4}});
  EXPECT_EQ(queries().back(), "after_seq=4&direction=after&limit=20");
  // An offset is not echoed as the cursor, which stays 0.
  EXPECT_EQ(offset["cursor"], 0);
  EXPECT_EQ(
      history({{"cursor", "a.b"}}),
      (json{
          {"ok", false},
          {"error",
           R"(GET /me/sessions/s-me/log -> 422: {"code":"invalid_cursor","detail":"unknown cursor \"a.b\""})"}}));
  EXPECT_EQ(history({{"cursor", true}}),
            (json{{"ok", false},
                  {"error", "invalid session history page: cursor must be an integer or string"}}));
}

// Each block is 140 characters (a 39-character header line, 100 x's, a newline), so the limit-20
// page passes the 50 budget. The tool reads again at the same position with limit 1 and keeps that
// single event. It then reads the next page from seq.1, leaves it out as over budget, and reports
// has_more with that page's starting cursor.
TEST_F(SessionHistoryTest, FirstPageTooBigIsFetchedAgainWithOneEvent) {
  addEvents(2, std::string(100, 'x'));
  json result = history({{"max_chars", 50}});
  std::string first = "[event 1 | stream:assistant | message]\n" + std::string(100, 'x') + "\n";
  EXPECT_EQ(result["history"], first) << "used although it alone passes the budget";
  EXPECT_EQ(result["has_more"], true);
  EXPECT_EQ(result["next_cursor"], "seq.1") << "the cursor of the page left out";
  EXPECT_EQ(result["next_offset"], "seq.1");
  EXPECT_EQ(queries(), (std::vector<std::string>{"after_seq=0&direction=after&limit=20",
                                                 "after_seq=0&direction=after&limit=1",
                                                 "cursor=seq.1&direction=after&limit=20"}));
}

// Events 1 to 20 take 9×41 + 11×42 = 831 characters; events 21 to 25 take 5×141 = 705 more, which
// passes 1200. The second page is therefore dropped whole rather than cut, next_cursor stays at
// seq.20, and no third request is made.
TEST_F(SessionHistoryTest, LaterPageOverTheBudgetIsLeftForTheNextCall) {
  addEvents(20, "e");
  addEvents(5, std::string(100, 'y'));
  json result = history({{"max_chars", 1200}});
  std::string text = result["history"];
  EXPECT_NE(text.find("[event 20 |"), std::string::npos);
  EXPECT_EQ(text.find("[event 21 |"), std::string::npos);
  EXPECT_EQ(result["returned"], text.size());
  EXPECT_EQ(result["has_more"], true);
  EXPECT_EQ(result["next_cursor"], "seq.20");
  EXPECT_EQ(queries().size(), 2u);
}

// Events with the inline_review stream are dropped, but their sequence numbers still count, so "c"
// is event 3.
TEST_F(SessionHistoryTest, InlineReviewEventsAreNeverShown) {
  addEvents(1, "a");
  addEvents(1, "hidden", "inline_review");
  addEvents(1, "c");
  std::string text = history(json::object())["history"];
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[event 3 |"), std::string::npos);

  addEvents(22, "hidden", "inline_review");
  // From cursor 3 the limit-20 page holds only review events 4 to 23, so nothing is shown and
  // next_cursor points past them.
  json rest = history({{"cursor", 3}});
  EXPECT_EQ(rest["history"], "");
  EXPECT_EQ(rest["has_more"], true) << "a page of review events ends the call";
  EXPECT_EQ(rest["next_cursor"], "seq.23");
}

// Another session's id is refused, while spaces around the own id are trimmed. has_more without a
// cursor and a non-object reply each give a "failed to read" error, a 500 quotes status and body,
// and without an identity there is no session to read.
TEST_F(SessionHistoryTest, RefusalsAndBadReplies) {
  addEvents(1, "e");
  EXPECT_EQ(history({{"session_id", "s-other"}})["error"],
            "session_history only permits this agent's own session");
  EXPECT_EQ(history({{"session_id", " s-me "}})["ok"], true);
  // script replaces the fake's reply on this route for the next request.
  script("GET", kLog, 200, {{"events", json::array()}, {"has_more", true}});
  EXPECT_EQ(history(json::object()),
            (json{{"ok", false},
                  {"error", "failed to read session history: API omitted continuation cursor"}}));
  script("GET", kLog, 200, json::array());
  EXPECT_EQ(history(json::object())["error"],
            "failed to read session history: invalid API response");
  script("GET", kLog, 500, json::object());
  EXPECT_EQ(history(json::object())["error"], "GET /me/sessions/s-me/log -> 500: {}");
  identity_.reset();
  EXPECT_EQ(history(json::object())["error"], "no Quorbel session is associated with this agent");
}

}  // namespace
