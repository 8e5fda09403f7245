/*
 * Tests RawMembers and RawMemberViews, which split a top-level object into pairs whose keys are
 * decoded but whose values stay the exact bytes of the input, along with ForEachMember and
 * ForEachElement, which pass those value slices to a visitor, and FirstValueText, which finds
 * where the first value ends. Each table row is checked on its own under SCOPED_TRACE, so a
 * failure names its row. Refusals are mostly checked by the "json: " prefix alone, so the wording
 * after it may change without breaking these cases.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"

namespace base::json {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

TEST(JsonRawMembersTest, KeepsValuesExactlyAsReceived) {
  struct Case {
    const char* name;
    std::string text;
    Members want;
  };
  // Puts an escaped quote after 35 plain bytes, so the value has to end at its closing quote and
  // not at the escaped one. As a key, the same escape decodes to a bare quote, which is what the
  // first wanted key holds.
  const std::string longText = std::string(35, 'a') + "\\\"" + std::string(20, 'b');
  const std::string longMember = "\"" + longText + "\"";
  const Case cases[] = {
      {"Empty", " { } ", {}},
      {"LongStringsEndWhereTheirQuoteIs",
       "{\"" + longText + "\":" + longMember + ",\"n\":[1,{\"x\":\"y\"}]}",
       {{std::string(35, 'a') + "\"" + std::string(20, 'b'), longMember},
        {"n", R"([1,{"x":"y"}])"}}},
      {"JSONRPCRequest",
       R"({"jsonrpc":"2.0","id":7e0,"method":"m","params":{ "b" : [1, 2.50],"a":"\u003c" }})",
       {{"jsonrpc", R"("2.0")"},
        {"id", "7e0"},
        {"method", R"("m")"},
        {"params", R"({ "b" : [1, 2.50],"a":"\u003c" })"}}},
      {"SpacingAndOrderKept",
       "{\n \"z\" :\t1.0 ,\r\n\"a\":  null  }",
       {{"z", "1.0"}, {"a", "null"}}},
      {"DuplicatesKeptInOrder", R"({"id":1,"id":"1"})", {{"id", "1"}, {"id", R"("1")"}}},
      {"EscapedKeyDecoded",
       R"({"\u0069d":-0.5e-3,"q\"":"}"})",
       {{"id", "-0.5e-3"}, {"q\"", R"("}")"}}},
      {"BracketsInsideStrings",
       R"({"s":"[{\"","t":["]"]})",
       {{"s", R"("[{\"")"}, {"t", R"(["]"])"}}},
      {"Literals", R"({"t":true,"f":false})", {{"t", "true"}, {"f", "false"}}},
      {"BrokenTextKeptAsReceived",
       "{\"v\":\"\xff\\ud800\",\"\xc3\xa9\\u00e9\":1}",
       {{"v", "\"\xff\\ud800\""}, {"\xc3\xa9\xc3\xa9", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto members = RawMembers(c.text);
    // The result reads as true only on success, and error() is used only after that check has
    // failed.
    ASSERT_TRUE(members) << members.error().message();
    EXPECT_EQ(*members, c.want);
  }
}

// 1e400 is beyond a double's range, so the default call refuses it. With HugeNumbers::Allowed the
// number keeps its spelling, including when it sits inside an array.
TEST(JsonRawMembersTest, HugeNumbersKeptAsReceivedWhereAllowed) {
  const std::string text = R"({"id":7,"n":1e400,"m":[-1E400]})";
  EXPECT_FALSE(RawMemberViews(text));
  auto members = RawMemberViews(text, HugeNumbers::Allowed);
  ASSERT_TRUE(members) << members.error().message();
  EXPECT_EQ(*members, (std::vector<RawMemberView>{{"id", "7"}, {"n", "1e400"}, {"m", "[-1E400]"}}));
}

TEST(JsonRawMembersTest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // The object itself is one level, so 512 brackets inside it make 513 levels, one past the limit.
  // Only the non-object rows pin the whole message, which names the kind of value actually found.
  const Case cases[] = {
      {"NotAnObject", "[1]", "json: want an object, got array"},
      {"Scalar", "\"{}\"", "json: want an object, got string"},
      {"Empty", "", "json: "},
      {"Malformed", R"({"a":})", "json: "},
      {"Unclosed", R"({"a":1)", "json: "},
      {"SecondValue", R"({"a":1}{})", "json: "},
      {"NulAfterValue", std::string("{\"a\":1}\0{}", 10), "json: "},
      {"TooDeep", "{\"a\":" + std::string(512, '[') + std::string(512, ']') + "}",
       "json: exceeded max depth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto members = RawMembers(c.text);
    ASSERT_FALSE(members);
    // rfind(want, 0) can match only at position 0, so comparing it with 0 tests that the message
    // starts with want.
    EXPECT_EQ(members.error().message().rfind(c.want, 0), 0u) << members.error().message();
  }
}

// The walks see each value exactly as received, and check the text around it.
TEST(JsonForEachMemberTest, WalksValuesAsReceived) {
  Members seen;
  // Returning nullptr gives an empty base::Error, which tells the walk to continue.
  auto visit = [&](const std::string& key, std::string_view value) -> base::Error {
    seen.emplace_back(key, std::string(value));
    return nullptr;
  };
  // A successful walk returns an empty Error, hence ASSERT_FALSE. The "]" inside a string does not
  // end the array, the spaces inside the value are kept, and the escaped key arrives decoded as
  // "id".
  ASSERT_FALSE(ForEachMember(" {\"a\" : [1, {\"b\":\"]\"}] ,\"\\u0069d\":7e0}\n", visit));
  EXPECT_EQ(seen, (Members{{"a", R"([1, {"b":"]"}])"}, {"id", "7e0"}}));

  std::vector<std::string> elements;
  ASSERT_FALSE(ForEachElement("[ 1,\"x\" ,{}, []]", [&](std::string_view value) -> base::Error {
    elements.emplace_back(value);
    return nullptr;
  }));
  EXPECT_EQ(elements, (std::vector<std::string>{"1", R"("x")", "{}", "[]"}));
  // On an empty array the visitor is never called; if it were, its "called" error would come back
  // and fail the check.
  EXPECT_FALSE(ForEachElement(" [ ] ", [](std::string_view) { return base::New("called"); }));
}

TEST(JsonForEachMemberTest, RefusesMalformedTextAroundTheValues) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"Array", "[1]"},
      {"Empty", ""},
      {"MissingValue", R"({"a":})"},
      {"MissingColon", R"({"a" 1})"},
      {"TrailingComma", R"({"a":1,})"},
      {"NumberKey", R"({1:2})"},
      {"Unclosed", R"({"a":1)"},
      {"MissingComma", R"({"a":1 "b":2})"},
      {"SecondValue", R"({"a":1}{})"},
      {"NulAfterValue", std::string("{\"a\":1}\0", 8)},
      {"NulBetweenMembers", std::string("{\"a\":1\0,\"b\":2}", 14)},
      {"TooDeep", "{\"a\":" + std::string(513, '[') + std::string(513, ']') + "}"},
  };
  // As callers do, the visitor parses each value: the walk checks only what is between.
  auto parseValue = [](const std::string&, std::string_view value) {
    base::Result<nlohmann::json> parsed = Parse(value);
    return parsed ? base::Error() : parsed.error();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row must fail, either in the walk's own checks or in the visitor's Parse, and either
    // way the message carries the "json: " prefix.
    base::Error err = ForEachMember(c.text, parseValue);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind("json: ", 0), 0u) << err.message();
  }
  // The trailing comma is refused by the walk itself, since this visitor accepts every element.
  EXPECT_TRUE(ForEachElement("[1,]", [](std::string_view) { return base::Error(); }));
  // A visitor's failure ends the walk and is returned as it is.
  int calls = 0;
  base::Error stop = ForEachElement("[1,2,3]", [&](std::string_view) {
    return ++calls == 2 ? base::New("stop") : base::Error();
  });
  EXPECT_EQ(stop.message(), "stop");
  // calls stays at 2, which shows the third element was never visited after the visitor failed.
  EXPECT_EQ(calls, 2);
}

// FirstValueText skips leading space and returns a view of the first complete value, whatever
// follows it. It returns nullopt for blank text or an unclosed value. A "}" inside a string does
// not end the object.
TEST(JsonFirstValueTextTest, FindsTheFirstValueOnly) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"Object", R"(  {"id":7.0}  )", R"({"id":7.0})"},
      {"TwoObjects", R"({"a":"}"} {"b":2})", R"({"a":"}"})"},
      {"TrailingGarbage", "[1,2] trailing", "[1,2]"},
      {"Number", " 7.0 x", "7.0"},
      {"Blank", "  \t", std::nullopt},
      {"Unclosed", R"({"a":[1)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FirstValueText(c.text), c.want);
  }
}

}  // namespace
}  // namespace base::json
