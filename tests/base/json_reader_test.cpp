/*
 * Tests the reading side of base::json. Parse turns text into an nlohmann::json under options for
 * trailing data and an element limit, Valid gives the same verdict without building a value, and
 * ObjectReader and the ReadX functions pull typed members out of a parsed object with errors that
 * name the field. A Receipt record pairs a Writer-based toJSON with a fromJSON made of TRY steps,
 * showing the order a record reader takes: parse, require an object, refuse unknown keys, then
 * read each member. Messages are pinned exactly where callers depend on their wording, and
 * otherwise only by the "json: " prefix.
 */
#include "base/json/reader.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/writer.h"
#include "base/sprintf.h"

namespace base::json {
namespace {

// A failure is recorded through EXPECT, and a null json is returned, so the test goes on and fails
// at its comparison instead of dereferencing an empty result.
nlohmann::json mustParse(std::string_view text) {
  auto parsed = Parse(text);
  EXPECT_TRUE(parsed) << parsed.error().message();
  return parsed ? *parsed : nlohmann::json();
}

TEST(JsonParseTest, AcceptsOneValueWithSurroundingSpace) {
  // Space before and after the value, including \r\n and \t, is accepted, and a bare string or
  // null is accepted at top level.
  EXPECT_EQ(mustParse(" \n{\"a\":[1,2]}\r\n\t"), nlohmann::json({{"a", {1, 2}}}));
  EXPECT_EQ(mustParse("\"x\""), "x");
  EXPECT_EQ(mustParse("null"), nullptr);
}

// With AllowTrailingData, parsing stops after the first complete value and ignores the rest.
// Encoding the result shows what was read: "12 13" gives 12, and "a}]" stays one string.
TEST(JsonParseTest, TrailingDataWhenAllowed) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"SecondObject", R"({"a":1} {"b":2})", R"({"a":1})"},
      {"Garbage", "[1,2]garbage", "[1,2]"},
      {"StringWithBrackets", R"("a}]" tail)", R"("a}]")"},
      {"Number", "12 13", "12"},
      {"Literal", "true,false", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text, {.AllowTrailingData = true});
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(Encode(*parsed), c.want);
  }
  // A byte-order mark comes before the value, not after it, so allowing trailing data does not let
  // it through.
  EXPECT_FALSE(Parse("\xef\xbb\xbf{}", {.AllowTrailingData = true})) << "a byte-order mark";
}

// TooDeepUnclosed fails on depth, not on being unclosed, because the 513th "{" is reached before
// the end of the text.
TEST(JsonParseTest, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    const char* wantInMessage;
  };
  const Case cases[] = {
      {"Empty", "", "json: "},
      {"OnlySpace", "  ", "json: "},
      {"SecondValue", R"({"a":1}{"b":2})", "json: "},
      {"SecondValueAfterSpace", "[1] 2", "json: "},
      {"Unclosed", R"({"a":1)", "json: "},
      {"TrailingComma", "[1,]", "json: "},
      {"SingleQuotes", "{'a':1}", "json: "},
      {"InvalidUTF8OutsideStrings", "[1,\xff]", "json: "},
      {"ByteOrderMark", "\xef\xbb\xbf{}", "json: invalid character"},
      {"BadEscape", R"("\x41")", "json: "},
      {"TooDeep", std::string(513, '[') + std::string(513, ']'), "exceeded max depth of 512"},
      {"TooDeepUnclosed", std::string(20000, '{'), "exceeded max depth of 512"},
      // The parser alone would stop at the NUL and read the object before it.
      {"NulAfterValue", std::string("{\"a\":1}\0garbage", 15), "json: invalid character '\\x00'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().message().find(c.wantInMessage), std::string::npos)
        << parsed.error().message();
    // No row's message may carry the library's "[json.exception" tag, so parser errors are
    // reworded before they reach callers.
    EXPECT_EQ(parsed.error().message().find("[json.exception"), std::string::npos);
  }
}

// Containers and separating commas count; commas and brackets inside strings do not.
TEST(JsonParseTest, ElementLimit) {
  // With MaxElements = 4: "[{},{}]" is 3 containers plus 1 comma, which is 4, and it passes, so
  // the limit is inclusive. "[{},{},1]" is 3 plus 2, which is 5, and it fails. "{"a":[],"b":1}"
  // counts 2 plus 1, which is 3, and a scalar counts 0.
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"AtTheLimit", "[{},{}]", true},            // 3 containers, 1 comma.
      {"OneOver", "[{},{},1]", false},            // 3 containers, 2 commas.
      {"InsideStrings", R"(["[,],{,}"])", true},  // 1 container.
      {"ObjectMembers", R"({"a":[],"b":1})", true},
      {"Scalar", "12", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text, {.MaxElements = 4});
    EXPECT_EQ(parsed.has_value(), c.accepted);
    if (!c.accepted) {
      // The refusal compares equal to the ErrTooManyElements value, so callers can tell it apart
      // from a syntax error.
      EXPECT_EQ(parsed.error(), ErrTooManyElements);
    }
  }
  EXPECT_TRUE(Parse("[1,1,1,1,1,1]")) << "no limit unless one is given";
}

// A reply cut inside a long string (and a file holding a credential) must not put
// the text into the failure, which is logged.
TEST(JsonParseTest, FailureNeverQuotesTheText) {
  // The first text is over a megabyte of unclosed string. Every message must stay under 200 bytes,
  // start with "json: ", and contain neither the credential text nor a "last read" excerpt of the
  // input.
  const std::string texts[] = {
      R"({"credential":"secret)" + std::string(1 << 20, 'x'),
      R"({"credential":"secret.tok.en" x)",
      R"({"credential": secret.tok.en})",
  };
  for (const std::string& text : texts) {
    auto parsed = Parse(text);
    ASSERT_FALSE(parsed);
    const std::string message = parsed.error().message();
    EXPECT_TRUE(message.starts_with("json: ")) << message;
    EXPECT_LT(message.size(), 200u) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    EXPECT_EQ(message.find("last read"), std::string::npos) << message;
  }
}

TEST(JsonParseTest, ReadsBrokenTextAsReplacementCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"InvalidByte",
       "\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"TruncatedSequence", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"LoneHighSurrogate", R"("a\ud800b")",
       "a\xef\xbf\xbd"
       "b"},
      {"LoneLowSurrogate", R"("\uDC00")", "\xef\xbf\xbd"},
      {"HighThenNonSurrogate", R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {"TwoHighSurrogates", R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"PairKept", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"EscapedBackslashBeforeU", R"("\\ud800")", "\\ud800"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->get<std::string>(), c.want);
  }
  auto object = Parse("{\"k\xff\":\"\xc0\"}");
  ASSERT_TRUE(object) << object.error().message();
  // Valid U+FFFD is written as it stands.
  EXPECT_EQ(Encode(*object), "{\"k\xef\xbf\xbd\":\"\xef\xbf\xbd\"}");
}

// 512 levels is the deepest nesting accepted, and Encode gives back the same bytes, so it adds no
// spacing.
TEST(JsonParseTest, DeepestAllowedNestingRoundTrips) {
  std::string text = std::string(512, '[') + std::string(512, ']');
  auto parsed = Parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(Encode(*parsed), text);
}

// Every row checks that Valid and Parse give the same verdict. The two groups mark the rows a
// plain scan settles and the rows that need the full parser.
TEST(JsonValidTest, AgreesWithParse) {
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      // Settled by the plain pass.
      {"Object", " {\"a\" : [1, -2.5, 0, \"x\", null, true, false, {}, []]}\r\n", true},
      {"Scalar", "\"x\"", true},
      {"Escapes", R"(["\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \u0000"])", true},
      {"LongestPlainNumber", std::string(300, '7'), true},
      {"Empty", "", false},
      {"OnlySpace", " \t", false},
      {"SecondValue", R"({"a":1}{"b":2})", false},
      {"Unclosed", R"({"a":1)", false},
      {"UnclosedString", R"(["a)", false},
      {"TrailingComma", "[1,]", false},
      {"MissingColon", R"({"a" 1})", false},
      {"KeyNotString", "{1:2}", false},
      {"LeadingZero", "01", false},
      {"BareMinus", "-", false},
      {"FractionWithoutDigits", "1.", false},
      {"FractionWithoutInteger", ".5", false},
      {"ControlCharacterInString", "[\"a\tb\"]", false},
      {"BadEscape", R"("\x41")", false},
      {"ShortUnicodeEscape", R"("\u12")", false},
      {"MisspeltLiteral", "[tru]", false},
      {"LiteralWithTail", "truex", false},
      // Left to the parser.
      {"Exponents", "[1e5, 2.5E-3, -1e+2]", true},
      {"NumberOverflow", "[1e400]", false},
      {"LongIntegerBecomesFloat", std::string(301, '7'), true},
      {"IntegerOverflow", std::string(400, '7'), false},
      {"NonASCIIText", "[\"\xe2\x80\x94 \xc3\xa9\"]", true},
      {"BrokenUTF8InStrings", "{\"k\xff\":\"\xc0\"}", true},
      {"SurrogatePair", R"("\ud83d\ude00")", true},
      {"UnpairedSurrogate", R"("\ud800")", true},
      {"InvalidUTF8OutsideStrings", "[1,\xff]", false},
      {"ByteOrderMark", "\xef\xbb\xbf{}", false},
      {"Nested100", std::string(100, '[') + std::string(100, ']'), true},
      {"DeepestAllowed", std::string(512, '[') + std::string(512, ']'), true},
      {"TooDeep", std::string(513, '[') + std::string(513, ']'), false},
      {"TooDeepUnclosed", std::string(20000, '{'), false},
      {"NulAfterPlainValue", std::string("{\"a\":1}\0garbage", 15), false},
      {"NulAfterParsedValue", std::string("[1e5] \0", 7), false},
      {"NulInString", std::string("[\"a\0b\"]", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Valid(c.text), c.want);
    EXPECT_EQ(Parse(c.text).has_value(), c.want);
  }
}

// Numbers beyond a double's range are JSON's grammar all the same: allowed where asked, and
// checked by that grammar, the rest of the text as Parse checks it.
TEST(JsonValidTest, HugeNumbersAllowedWhereAsked) {
  struct Case {
    const char* name;
    std::string text;
    bool wantAllowed;
  };
  const Case cases[] = {
      {"Exponent", "[1e400]", true},
      {"NegativeExponent", R"({"a":-1E+400})", true},
      {"LongInteger", std::string(400, '7'), true},
      {"LongFraction", "0." + std::string(10, '0') + std::string(400, '9') + "e400", true},
      {"AmongOthers", R"({"a":[1e400,"1e400",2,{"b":-1e400}],"c":true})", true},
      {"BesideBrokenUTF8", "[\"\xff\",1e400]", true},
      {"UnclosedStringHoldingOne", R"(["1e400)", false},
      {"TrailingComma", "[1e400,]", false},
      {"LeadingZero", "[01e400]", false},
      {"ExponentWithoutDigits", "[1e400e]", false},
      {"FollowedByLetters", "[1e400x]", false},
      {"SecondValue", "1e400 1e400", false},
      {"TooDeep", std::string(513, '[') + "1e400" + std::string(513, ']'), false},
  };
  // Valid accepts each row only with HugeNumbers::Allowed, and only when the rest of the text is
  // correct. Default Valid and Parse refuse every row, because each one holds a huge number. In
  // LongFraction the value is about 10^389: ten zeros and a leading "0." cut 11 powers from e400.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Valid(c.text, HugeNumbers::Allowed), c.wantAllowed);
    EXPECT_FALSE(Valid(c.text)) << "Parse refuses them";
    EXPECT_FALSE(Parse(c.text).has_value());
  }
}

// Long string text is passed several bytes at a step: a byte that ends the string, starts
// an escape or needs the parser is seen wherever it falls within a step.
TEST(JsonValidTest, SeesAStringsSpecialByteAtEveryOffset) {
  const std::string specials[] = {"\\\"",     "\\\\", "\\u0041", "\t", "\x01",
                                  "\xc3\xa9", "\x7f", "\xff",    "\""};
  for (const std::string& special : specials) {
    // at runs from 0 to 17, so the special bytes fall at 18 different offsets inside the string,
    // which is 17 filler bytes plus the special.
    for (std::size_t at = 0; at <= 17; ++at) {
      std::string inner = std::string(at, 'a') + special + std::string(17 - at, 'b');
      std::string text = "[\"" + inner + "\"]";
      SCOPED_TRACE(base::Quote(text));
      EXPECT_EQ(Valid(text), Parse(text).has_value());
      // The first value ends at the first quote that no backslash escapes.
      std::string quoted = "\"" + inner + "\"";
      std::string followed = quoted + " ,1";
      std::optional<std::string_view> first = FirstValueText(followed);
      // A bare quote closes the string early, so the first value is only the at 'a's in quotes.
      // Every other special, escaped quotes included, leaves the whole quoted inner text as the
      // first value.
      std::string want = special == "\"" ? "\"" + std::string(at, 'a') + "\"" : quoted;
      EXPECT_EQ(first, std::optional<std::string_view>(want));
    }
  }
}

// One row reads `member` of {"v": <text>} with the reader named in `kind`.
struct ReadCase {
  const char* name;
  const char* kind;
  const char* text;
  const char* wantError;  // nullptr: success
};

// Any kind not listed, "string" included, falls through to String. check keeps only the error,
// dropping any value that was read.
base::Error readMember(const ObjectReader& reader, std::string_view kind) {
  auto check = [](const auto& result) -> base::Error {
    return result ? base::Error() : result.error();
  };
  if (kind == "int") return check(reader.Int("v"));
  if (kind == "uint") return check(reader.Uint("v"));
  if (kind == "double") return check(reader.Double("v"));
  if (kind == "bool") return check(reader.Bool("v"));
  if (kind == "object") return check(reader.Object("v"));
  if (kind == "array") return check(reader.Array("v"));
  if (kind == "strings") return check(reader.Strings("v"));
  return check(reader.String("v"));
}

TEST(JsonObjectReaderTest, StrictMemberReads) {
  // Integer reads accept only numbers written as integers: "1.0" and "1e2" are refused although
  // they are whole. The rows show the message printing the number exactly when it fits an unsigned
  // 64-bit integer, and otherwise in its shortest double form. So -9223372036854775809 prints as
  // -9223372036854776000, and 18446744073709551616 prints as 18446744073709552000.
  const ReadCase cases[] = {
      {"IntWhole", "int", "42", nullptr},
      {"IntMax", "int", "9223372036854775807", nullptr},
      {"IntMin", "int", "-9223372036854775808", nullptr},
      {"IntNegativeZero", "int", "-0", nullptr},
      {"IntFraction", "int", "1.5", R"(json: field "v": cannot read number 1.5 as int64)"},
      {"IntWholeWithFraction", "int", "1.0", R"(json: field "v": cannot read number 1 as int64)"},
      {"IntExponent", "int", "1e2", R"(json: field "v": cannot read number 100 as int64)"},
      {"IntOutOfRangeExponent", "int", "1e20",
       R"(json: field "v": cannot read number 100000000000000000000 as int64)"},
      {"IntAboveMax", "int", "9223372036854775808",
       R"(json: field "v": cannot read number 9223372036854775808 as int64)"},
      {"IntBelowMin", "int", "-9223372036854775809",
       R"(json: field "v": cannot read number -9223372036854776000 as int64)"},
      {"IntFromText", "int", R"("1")", R"(json: field "v": want a number, got string)"},
      {"IntFromBool", "int", "true", R"(json: field "v": want a number, got boolean)"},
      {"UintMax", "uint", "18446744073709551615", nullptr},
      {"UintNegative", "uint", "-1", R"(json: field "v": cannot read number -1 as uint64)"},
      {"UintAboveMax", "uint", "18446744073709551616",
       R"(json: field "v": cannot read number 18446744073709552000 as uint64)"},
      {"DoubleFromInteger", "double", "3", nullptr},
      {"DoubleFromText", "double", R"("3")", R"(json: field "v": want a number, got string)"},
      {"StringFromNumber", "string", "1", R"(json: field "v": want a string, got number)"},
      {"BoolFromNumber", "bool", "1", R"(json: field "v": want a boolean, got number)"},
      {"ObjectFromArray", "object", "[]", R"(json: field "v": want an object, got array)"},
      {"ArrayFromObject", "array", "{}", R"(json: field "v": want an array, got object)"},
      {"StringsWithNumber", "strings", R"(["a",2])",
       R"(json: field "v"[1]: want a string, got number)"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Wraps each row's text as the member "v" of an object, so From always succeeds here.
    nlohmann::json doc = mustParse(std::string(R"({"v":)") + c.text + "}");
    ObjectReader reader = *ObjectReader::From(doc);
    base::Error err = readMember(reader, c.kind);
    if (c.wantError == nullptr) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    EXPECT_EQ(err.message(), c.wantError);
  }
}

// Null and absent read alike. Find gives nullptr, each scalar read succeeds with an empty
// optional, Object gives an empty value, and Array gives nullptr.
TEST(JsonObjectReaderTest, NullAndAbsentReadAsAbsent) {
  for (const char* text : {R"({"v":null})", "{}"}) {
    SCOPED_TRACE(text);
    nlohmann::json doc = mustParse(text);
    ObjectReader reader = *ObjectReader::From(doc);
    EXPECT_EQ(reader.Find("v"), nullptr);
    EXPECT_EQ(*reader.String("v"), std::nullopt);
    EXPECT_EQ(*reader.Int("v"), std::nullopt);
    EXPECT_EQ(*reader.Uint("v"), std::nullopt);
    EXPECT_EQ(*reader.Double("v"), std::nullopt);
    EXPECT_EQ(*reader.Bool("v"), std::nullopt);
    EXPECT_FALSE(reader.Object("v")->has_value());
    EXPECT_EQ(*reader.Array("v"), nullptr);
    EXPECT_EQ(*reader.Strings("v"), std::nullopt);
  }
}

TEST(JsonObjectReaderTest, FromRefusesNonObjects) {
  for (const char* text : {"[]", "null", "1", R"("x")"}) {
    SCOPED_TRACE(text);
    auto reader = ObjectReader::From(mustParse(text));
    ASSERT_FALSE(reader);
    // From names the value "value" in its message, since there is no field name to use.
    EXPECT_EQ(reader.error().message().rfind("json: value: want an object, got ", 0), 0u);
  }
}

TEST(JsonObjectReaderTest, RefuseUnknown) {
  nlohmann::json doc = mustParse(R"({"id":1,"name":"n","zz":null,"extra":true})");
  ObjectReader reader = *ObjectReader::From(doc);
  // RefuseUnknown passes when every key is in the list, and otherwise names a key that is not.
  EXPECT_FALSE(reader.RefuseUnknown({"id", "name", "zz", "extra"}));
  EXPECT_EQ(reader.RefuseUnknown({"id", "name", "zz"}).message(), R"(json: unknown field "extra")");
  // A null member is still a member the sender wrote.
  EXPECT_EQ(reader.RefuseUnknown({"id", "name", "extra"}).message(), R"(json: unknown field "zz")");
}

// A record's write and read sides, the way records pair ToJSON with FromJSON.
struct Receipt {
  std::string ID{};
  std::int64_t Seq = 0;
  double RecordedAt = 0;
  bool Done = false;
  // Tags keeps absent apart from empty: the round-trip rows hold both nullopt and an empty list,
  // and expect each back unchanged.
  std::optional<std::vector<std::string>> Tags{};
  bool operator==(const Receipt&) const = default;
};

// Writes all five members in a fixed order. Re-encoding a record that was read back must give the
// same text, so this order fixes the text.
std::string toJSON(const Receipt& r) {
  Writer w;
  w.BeginObject().Key("ID").String(r.ID).Key("Seq").Int(r.Seq);
  w.Key("RecordedAt").Double(r.RecordedAt).Key("Done").Bool(r.Done);
  return w.Key("Tags").Strings(r.Tags).EndObject().Take();
}

// Each TRY returns early from fromJSON with the first error. Unknown keys are refused before any
// member is read. value_or gives the defaults when a member is absent or null.
base::Result<Receipt> fromJSON(std::string_view text) {
  nlohmann::json doc = TRY(Parse(text));
  ObjectReader reader = TRY(ObjectReader::From(doc));
  TRY(reader.RefuseUnknown({"ID", "Seq", "RecordedAt", "Done", "Tags"}));
  Receipt r;
  r.ID = TRY(reader.String("ID")).value_or("");
  r.Seq = TRY(reader.Int("Seq")).value_or(0);
  r.RecordedAt = TRY(reader.Double("RecordedAt")).value_or(0);
  r.Done = TRY(reader.Bool("Done")).value_or(false);
  r.Tags = TRY(reader.Strings("Tags"));
  return r;
}

TEST(JsonObjectReaderTest, RecordsRoundTrip) {
  const Receipt cases[] = {
      {},
      {.ID = "r-1\n<&>\u2028é",
       .Seq = -9223372036854775807 - 1,
       .RecordedAt = 1712345678.25,
       .Done = true,
       .Tags = std::vector<std::string>{}},
      {.ID = "x",
       .Seq = 9223372036854775807,
       .RecordedAt = 1e-9,
       .Tags = std::vector<std::string>{"a", "\x01"}},
      {.RecordedAt = 1e300},
  };
  for (const Receipt& want : cases) {
    std::string text = toJSON(want);
    SCOPED_TRACE(text);
    auto got = fromJSON(text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
    // The second check needs encoding to be stable: reading a text and writing it again gives the
    // same bytes.
    EXPECT_EQ(toJSON(*got), text);
  }
}

TEST(JsonObjectReaderTest, RecordRefusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"FractionIntoInteger", R"({"Seq":1.5})",
       R"(json: field "Seq": cannot read number 1.5 as int64)"},
      {"OutOfRangeIntoInteger", R"({"Seq":1e20})",
       R"(json: field "Seq": cannot read number 100000000000000000000 as int64)"},
      {"SecondValue", R"({"Seq":1} {"Seq":2})", "json: "},
      {"UnknownKey", R"({"Seq":1,"Other":2})", R"(json: unknown field "Other")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fromJSON(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
  }
}

TEST(JsonReadValueTest, NamesTheValue) {
  // The ReadX functions put the given name straight after "json: ", without the word "field" that
  // ObjectReader adds.
  EXPECT_EQ(ReadInt(mustParse("2.5"), "id").error().message(),
            "json: id: cannot read number 2.5 as int64");
  EXPECT_EQ(*ReadUint(mustParse("7"), "n"), 7u);
  EXPECT_EQ(*ReadString(mustParse(R"("s")"), "s"), "s");
  EXPECT_EQ(*ReadBool(mustParse("false"), "b"), false);
  EXPECT_EQ(*ReadDouble(mustParse("-1"), "d"), -1.0);
}

}  // namespace
}  // namespace base::json
