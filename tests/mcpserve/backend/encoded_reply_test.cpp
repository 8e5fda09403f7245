// A reply handed on as text must read exactly as its parsed value would be written: the
// same members in the same order, the same strings and numbers, the same refusals.
#include "mcpserve/backend/encoded_reply.h"

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "mcpserve/protocol/peer_json.h"

namespace {

// The text the parsed value is written as; nullopt when the parse refuses it.
std::optional<std::string> writtenFromParse(std::string_view text) {
  auto parsed = base::json::Parse(text, mcpserve::kPeerJSON);
  if (!parsed) return std::nullopt;
  return base::json::Encode(*parsed, {.EscapeHTML = false});
}

std::string nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

struct EncodedReplyCase {
  const char* name;
  std::string text;
};

const EncodedReplyCase kEncodedReplyCases[] = {
    {"Scalars", R"([true,false,null,0,7,"a b"])"},
    {"WhiteSpaceEverywhere", " \t\r\n{ \"b\" : [ 1 , 2 ] ,\n \"a\" : { } , \"c\" : [ ] }\n "},
    {"MembersInByteOrder", R"({"b":1,"a":2,"B":3,"é":4,"aa":5,"":6})"},
    {"LastDuplicateWins", R"({"a":1,"b":2,"a":3,"a":{"x":[4]}})"},
    {"EscapedNames", R"({"\u0062":1,"a\"b":2,"\/":3,"a":4})"},
    {"Numbers",
     R"([-0,-0.0,1.0,1e2,1E+2,-5,0.1,1e-7,12345678901234567890,123456789012345678,
        1234567890123456789,-9223372036854775808,1e21,1.5e300,00.5e1])"},
    {"HugeNumber", "[1e400]"},
    {"Strings",
     R"(["<&>", "\u2028\u2029", "\u0000", "tab\there", "\/", "\ud83d\ude00", "\ud800", "é", "\u007f"])"},
    {"InvalidUTF8", "[\"\xff\xfe\", {\"\xc3\":\"\xe2\x82\"}]"},
    {"Empty", ""},
    {"Blank", "   "},
    {"ByteOrderMark", "\xEF\xBB\xBF[1]"},
    {"TrailingData", "[1] x"},
    {"TwoValues", "[1] [2]"},
    {"Unclosed", R"({"a":[1,2})"},
    {"BadLiteral", "[tru]"},
    {"NulInString", std::string("[\"a\0b\"]", 7)},
    {"TopLevelString", R"("just text")"},
    {"TopLevelNumber", "1.50"},
    {"DeeperThanTheWalk", nested(40, R"({"b":1,"a":[2.0]})")},
    {"DeeperThanParse", nested(600, "")},
    {"ManySmallObjects", "[" + std::string("{\"a\":1},") + std::string("{\"b\":2.50}") + "]"},
};

class EncodedReplyTest : public testing::TestWithParam<EncodedReplyCase> {};

TEST_P(EncodedReplyTest, ReadsAsTheParsedValueWritten) {
  const EncodedReplyCase& c = GetParam();
  EXPECT_EQ(mcpserve::EncodedReplyText(c.text), writtenFromParse(c.text));
}

INSTANTIATE_TEST_SUITE_P(Table, EncodedReplyTest, testing::ValuesIn(kEncodedReplyCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Random values built from pieces that differ in how they are written back.
std::string randomValue(std::mt19937& random, int depth) {
  static const char* const kScalars[] = {
      "0",           "-0",     "1.0",      "25",     "-3e2",  "1e-9",        "\"x\"",
      "\"\\u00e9\"", "\"<>\"", "true",     "null",   "false", "\"\\ud800\"", "99999999999999999999",
      "\"\\n\"",     "0.5",    "\"\xff\"", "\"\\/\""};
  static const char* const kNames[] = {"a", "b", "A", "\\u0061", "é", "", "a\\\"", "ab"};
  int kind = depth > 20 ? 0 : static_cast<int>(random() % 3);
  if (kind == 0) return kScalars[random() % std::size(kScalars)];
  std::string text(1, kind == 1 ? '[' : '{');
  int count = static_cast<int>(random() % 4);
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += random() % 2 ? "," : " ,\n";
    if (kind == 2) text += "\"" + std::string(kNames[random() % std::size(kNames)]) + "\" : ";
    text += randomValue(random, depth + 1);
  }
  return text + (kind == 1 ? ']' : '}');
}

TEST(EncodedReplyRandomTest, ManyRandomValuesReadAsTheirParsedValuesWritten) {
  std::mt19937 random(20261214);
  for (int i = 0; i < 3000; ++i) {
    std::string text = randomValue(random, 0);
    SCOPED_TRACE(text);
    ASSERT_EQ(mcpserve::EncodedReplyText(text), writtenFromParse(text));
  }
}

}  // namespace
