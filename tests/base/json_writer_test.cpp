/*
 * Exercises Writer, a chained builder that appends JSON to a buffer. Containers are opened and
 * closed by Begin and End calls, object members need Key before their value, and the writer places
 * commas between siblings itself. Take returns the bytes and leaves the writer empty for reuse,
 * while Bytes only reads them. The tests pin string escaping with and without EscapeHTML, the
 * number text shared by FormatNumber and Double, the key order of Encode, the layout of Indent,
 * and the pieces handed to a SpillEvery callback.
 */
#include "base/json/writer.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace base::json {
namespace {

// A record in the shape the worker's records take: members in declaration order,
// some left out when empty, a list whose absence is written null.
struct Event {
  std::string EventAt{};
  std::string Actor{};
  std::string Text{};
  std::int64_t Seq = 0;
  bool Final = false;
  // Left unset it is written as null; set to an empty vector it is written as [].
  std::optional<std::vector<std::string>> Tags{};
};

// Members go out in declaration order. Members equal to empty, zero or false are skipped, but
// actor and tags are written unconditionally, so a default Event gives {"actor":"","tags":null}.
std::string encodeEvent(const Event& event, WriteOptions options = {}) {
  Writer w(options);
  w.BeginObject();
  if (!event.EventAt.empty()) w.Key("event_ts").String(event.EventAt);
  w.Key("actor").String(event.Actor);
  if (!event.Text.empty()) w.Key("text").String(event.Text);
  if (event.Seq != 0) w.Key("seq").Int(event.Seq);
  if (event.Final) w.Key("final").Bool(true);
  // Strings takes the optional list and writes null for nullopt or an array otherwise. EndObject
  // comes before Take so that the closing brace is in the returned bytes.
  return w.Key("tags").Strings(event.Tags).EndObject().Take();
}

TEST(JsonWriterTest, RecordGoldenBytes) {
  struct Case {
    const char* name;
    Event event;
    const char* want;
  };
  const Case cases[] = {
      {"EmptyMembersLeftOutAbsentListNull", {.Actor = "user"}, R"({"actor":"user","tags":null})"},
      {"EmptyListKeptDistinctFromAbsent",
       {.Actor = "", .Tags = std::vector<std::string>{}},
       R"({"actor":"","tags":[]})"},
      {"DeclarationOrderNotKeyOrder",
       {.EventAt = "2024-04-05T06:07:08Z",
        .Actor = "assistant",
        .Text = "hi",
        .Seq = -7,
        .Final = true,
        .Tags = std::vector<std::string>{"a", "b"}},
       R"({"event_ts":"2024-04-05T06:07:08Z","actor":"assistant","text":"hi","seq":-7,)"
       R"("final":true,"tags":["a","b"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeEvent(c.event), c.want);
  }
}

TEST(JsonWriterTest, NestingCommasAndScalars) {
  Writer w;
  // No comma follows an opening bracket or a key, and one comes before each later sibling. Raw is
  // copied verbatim, so its spaces and unsorted keys stay as given.
  w.BeginArray()
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .Int(std::numeric_limits<std::int64_t>::min())
      .Uint(std::numeric_limits<std::uint64_t>::max())
      .Double(2.5)
      .Bool(false)
      .Null()
      .Raw(R"({"b": 1,  "a":2})")
      .BeginObject()
      .Key("k")
      .BeginObject()
      .Key("x")
      .Raw("7")
      .EndObject()
      .Key("l")
      .BeginArray()
      .Int(1)
      .EndArray()
      .EndObject()
      .EndArray();
  EXPECT_EQ(w.Bytes(),
            R"([{},[],-9223372036854775808,18446744073709551615,2.5,false,null,{"b": 1,  "a":2},)"
            R"({"k":{"x":7},"l":[1]}])");
}

// After Take the writer starts over, so the next array gets no leading comma from the earlier
// object.
TEST(JsonWriterTest, TakeLeavesAnEmptyWriter) {
  Writer w;
  w.BeginObject().Key("a").Int(1).EndObject();
  EXPECT_EQ(w.Take(), R"({"a":1})");
  EXPECT_EQ(w.Bytes(), "");
  w.BeginArray().Int(2).EndArray();
  EXPECT_EQ(w.Take(), "[2]");
}

struct EscapingCase {
  const char* name;
  std::string text;
  const char* wantHTML;  // EscapeHTML on
  const char* wantRaw;   // EscapeHTML off
};
const EscapingCase kEscapingCases[] = {
    {"Plain", "hello world", R"("hello world")", R"("hello world")"},
    {"QuoteAndBackslash", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
    {"ShortControlEscapes", "\n\r\t\b\f", R"("\n\r\t\b\f")", R"("\n\r\t\b\f")"},
    {"OtherControlsLowerHex", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")",
     R"("\u0000\u0001\u001f")"},
    {"DeleteKept", "\x7f", "\"\x7f\"", "\"\x7f\""},
    {"HTMLCharacters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
     R"("<a href=\"x\">&</a>")"},
    {"LineAndParagraphSeparatorsAlways", "a\u2028b\u2029c", R"("a\u2028b\u2029c")",
     R"("a\u2028b\u2029c")"},
    {"MultibyteKept", "é中😀\u2027\u202a", "\"é中😀\u2027\u202a\"", "\"é中😀\u2027\u202a\""},
    {"ReplacementCharacterKept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\"", "\"\xef\xbf\xbd\""},
    {"InvalidByte", "a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
    {"TruncatedSequenceEachByte", "\xe2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
    {"TruncatedAtEnd", "x\xf0\x9f\x98", R"("x\ufffd\ufffd\ufffd")", R"("x\ufffd\ufffd\ufffd")"},
    {"Surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
    {"Overlong", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
    {"AboveMaximumCodePoint", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")",
     R"("\ufffd\ufffd\ufffd\ufffd")"},
    {"LoneContinuation", "\x80", R"("\ufffd")", R"("\ufffd")"},
};

// Spilled in pieces, the text is the same bytes, and no piece outgrows its room but
// for a single value larger than the room left.
TEST(JsonWriterTest, SpilledPiecesMakeTheSameText) {
  auto write = [](Writer& writer) {
    writer.BeginObject();
    for (int i = 0; i < 200; ++i) writer.Key("k" + std::to_string(i)).String(std::string(i, 'x'));
    writer.Key("big").String(std::string(300, 'y'));
    writer.EndObject();
  };
  Writer whole;
  write(whole);
  std::vector<std::string> pieces;
  Writer spilled;
  // Whenever the buffer passes 256 bytes, the callback receives the bytes so far. Whatever remains
  // at the end is reachable only through Take, hence the last push below.
  spilled.SpillEvery(256, [&](std::string piece) { pieces.push_back(std::move(piece)); });
  write(spilled);
  pieces.push_back(spilled.Take());
  std::string joined;
  for (const std::string& piece : pieces) {
    joined += piece;
    // The 300-byte string is the largest single value written, so a piece may exceed 256 bytes by
    // roughly that much.
    EXPECT_LE(piece.size(), 256u + 8u + 300u);
  }
  EXPECT_EQ(joined, whole.Bytes());
  // The strings for k0 to k199 alone hold 0+1+...+199 = 19900 bytes of x, about 77 rooms of 256.
  // More than ten pieces therefore shows that spilling really happened.
  EXPECT_GT(pieces.size(), 10u);
}

TEST(JsonWriterTest, EscapingGoldenBytes) {
  for (const EscapingCase& c : kEscapingCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Writer().String(c.text).Take(), c.wantHTML);
    // EscapeHTML is on by default. Turned off, <, > and & are written raw, while every other
    // escape stays the same.
    EXPECT_EQ(Writer({.EscapeHTML = false}).String(c.text).Take(), c.wantRaw);
  }
}

// Plain text is passed over several bytes at a time: each golden text is escaped alike
// wherever it falls in a longer plain text.
TEST(JsonWriterTest, EscapingGoldenBytesAtEveryOffset) {
  // Strips the golden text's quotes so the padding can be spliced inside them.
  auto inner = [](std::string quoted) { return quoted.substr(1, quoted.size() - 2); };
  for (const EscapingCase& c : kEscapingCases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " bytes");
      // The padding always totals 17 bytes, so the golden text starts at every offset from 0 to 17
      // within a string of the same length.
      std::string head(before, 'p'), tail(17 - before, 'q');
      EXPECT_EQ(Writer().String(head + c.text + tail).Take(),
                "\"" + head + inner(c.wantHTML) + tail + "\"");
      EXPECT_EQ(Writer({.EscapeHTML = false}).String(head + c.text + tail).Take(),
                "\"" + head + inner(c.wantRaw) + tail + "\"");
    }
  }
}

TEST(JsonWriterTest, KeysAreEscapedToo) {
  // Keys go through the same escaping as string values and follow the same option.
  EXPECT_EQ(Writer().BeginObject().Key("<k>").Int(1).EndObject().Take(), R"({"\u003ck\u003e":1})");
  EXPECT_EQ(Writer({.EscapeHTML = false}).BeginObject().Key("<k>").Int(1).EndObject().Take(),
            R"({"<k>":1})");
}

TEST(JsonWriterTest, NumberGoldenText) {
  struct Case {
    const char* name;
    double number;
    const char* want;
  };
  // Plain decimal is used from 1e-6 up to 1e20, and exponent form outside that range, with an
  // explicit + and no padded exponent digits. NaN and the infinities have no JSON spelling and
  // become null.
  const Case cases[] = {
      {"Zero", 0.0, "0"},
      {"NegativeZero", -0.0, "-0"},
      {"WholeSeconds", 1712345678.0, "1712345678"},
      {"FractionalSeconds", 1712345678.123456, "1712345678.123456"},
      {"OneMillion", 1e6, "1000000"},
      {"Tenth", 0.1, "0.1"},
      {"Negative", -2.5, "-2.5"},
      {"LastPlain", 1e20, "100000000000000000000"},
      {"PlainShortestDigitsThenZeros", 123456789012345678901.0, "123456789012345680000"},
      {"ExponentFrom1e21", 1e21, "1e+21"},
      {"LargeExponent", 1e100, "1e+100"},
      {"Largest", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"SmallestPlain", 1e-6, "0.000001"},
      {"SmallPlainDigits", 0.000001234, "0.000001234"},
      {"ExponentBelow1e-6", 1e-7, "1e-7"},
      {"ExponentBelow1e-6WithDigits", -1.5e-7, "-1.5e-7"},
      {"TwoDigitNegativeExponent", 1e-10, "1e-10"},
      {"Denormal", 5e-324, "5e-324"},
      {"ThirdIsNotExact", 1.0 / 3.0, "0.3333333333333333"},
      {"NaNIsNull", std::nan(""), "null"},
      {"InfinityIsNull", std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // FormatNumber and Writer::Double must produce the same text for each value.
    EXPECT_EQ(FormatNumber(c.number), c.want);
    EXPECT_EQ(Writer().Double(c.number).Take(), c.want);
  }
}

TEST(JsonWriterTest, EncodeSortsKeysByBytes) {
  nlohmann::json value = {{"b", 1},
                          {"a", {{"z", nullptr}, {"B", true}, {"\xc3\xa9", "<"}}},
                          {"A", nlohmann::json::array({1.5, -3, 7u, "x"})},
                          {"c", nlohmann::json::object()}};
  // Keys sort by raw bytes at every level: "A" (0x41) comes before "a" (0x61), and in the inner
  // object "B" comes before "z", which comes before é, whose first byte is 0xc3.
  EXPECT_EQ(Encode(value),
            R"({"A":[1.5,-3,7,"x"],"a":{"B":true,"z":null,"é":"\u003c"},"b":1,"c":{}})");
  EXPECT_EQ(Encode(value, {.EscapeHTML = false}),
            R"({"A":[1.5,-3,7,"x"],"a":{"B":true,"z":null,"é":"<"},"b":1,"c":{}})");
  // Value writes a JSON value into the open object at the place where a scalar would go.
  EXPECT_EQ(Writer().BeginObject().Key("v").Value(value["A"]).EndObject().Take(),
            R"({"v":[1.5,-3,7,"x"]})");
}

TEST(JsonWriterTest, IndentGoldenBytes) {
  struct Case {
    const char* name;
    const char* compact;
    const char* want;
  };
  // The layout uses two spaces per level, ": " after each key and a closing newline, and keeps
  // empty containers on one line as {} and [].
  const Case cases[] = {
      {"Scalar", "42", "42\n"},
      {"EmptyContainersStayClosed", R"({"a":{},"b":[]})", "{\n  \"a\": {},\n  \"b\": []\n}\n"},
      {"Nested", R"({"a":[1,{"b":null}],"c":"x"})",
       "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ],\n  \"c\": \"x\"\n}\n"},
      {"StringsCopiedAsIs", R"(["a, b: {c}","q\"[",", "])",
       "[\n  \"a, b: {c}\",\n  \"q\\\"[\",\n  \", \"\n]\n"},
      {"InsignificantSpaceDropped", " { \"a\" :\n 1 ,\"b\":[ ] } ",
       "{\n  \"a\": 1,\n  \"b\": []\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Indent(c.compact), c.want);
  }
}

TEST(JsonWriterTest, IndentOfMalformedTextDoesNotFail) {
  // Not a promise about the output, only that odd input is survived.
  for (const char* text : {"}}]]", "{\"open", "\"\\", "[[[", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Indent(text).empty());
  }
}

}  // namespace
}  // namespace base::json
