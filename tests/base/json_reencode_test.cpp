/*
 * Checks WriteParsed, which reads JSON text and writes it into a Writer that may already be in
 * use. The first table compares its bytes with Encode of the value Parse returns for the same
 * text. The second table pins exact bytes for objects with duplicate, escaped or invalid names and
 * for out-of-range numbers. The remaining tests place the output inside an open object, pass
 * numbers too large to parse through as spelt, and expect an error for blank text.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/reencode.h"
#include "base/json/writer.h"

namespace base::json {
namespace {

// Every text is re-encoded exactly as its parsed value is encoded.
TEST(JsonReencodeTest, WritesWhatEncodingTheParsedValueWrites) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"Scalars", R"([true,false,null,"x",0,-1,18446744073709551615,-9223372036854775808])"},
      {"NumbersAsParsed", "[1e6,1.0,-0,-0.0,1E+2,0.1,1e-7,123456789012345678901234567890,2.50]"},
      {"NestedObjectsSorted", R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"a":[],"B":{}})"},
      {"LastDuplicateWins", R"({"k":1,"a":0,"k":{"k":2,"k":3},"k":[4]})"},
      {"DuplicatesNested", R"([{"x":1,"x":2},{"x":{"y":1,"y":null}}])"},
      {"Escapes", R"({"q\"k":"a\"b\\c\/d\b\f\n\r\t","\u0041":"\u00e9\u2028<>&"})"},
      {"EscapedNameSortsByItsBytes", R"({"\u00e9":1,"z":2,"\u0041":3,"~":4})"},
      {"Unicode", "{\"\xc3\xa9t\xc3\xa9\":\"\xe2\x82\xac \xf0\x9f\x98\x80\"}"},
      {"InvalidBytesAndSurrogates", "[\"caf\xe9\",\"\\ud800\",\"\\ud83d\\ude00\",\"\\udc00x\"]"},
      {"EmptyContainers", R"({"a":{},"b":[],"c":[[]],"d":[{}],"e":""})"},
      {"WhiteSpace", " {\n \"b\" :\t[ 1 , 2 ] ,\r\n\"a\":  { }  } "},
      {"ScalarAlone", " \"x\\u003c\" "},
      {"Deep", std::string(512, '[') + std::string(512, ']')},
      {"OneMemberObjects", "[" + std::string(1000, ' ') + R"({"a":1},{"a":1},{"b":[1]}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Valid and Parse must accept the text first, so a malformed case fails here instead of
    // showing up as a byte mismatch below.
    ASSERT_TRUE(Valid(c.text));
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    Writer writer;
    base::Error err = WriteParsed(writer, c.text);
    ASSERT_FALSE(err) << err.message();
    // Encode of the parsed value is the reference: it sorts keys by bytes and keeps only the last
    // duplicate, so WriteParsed must do both while writing straight from the text.
    EXPECT_EQ(writer.Take(), Encode(*parsed));
  }
}

// Bytes pinned as written before objects were sorted in place: members in ascending byte
// order of their decoded names, the last of each name kept, however the name was spelt.
TEST(JsonReencodeTest, WritesThePinnedBytesForTrickyObjects) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // 499 objects deep, each with a duplicate whose last member leads further down.
  std::string deep;
  std::string deepWant;
  for (int i = 0; i < 499; ++i) {
    deep += R"({"a":{},"b":0,"a":)";
    deepWant += R"({"a":)";
  }
  deep += "[-0]";
  deepWant += "[0]";
  for (int i = 0; i < 499; ++i) {
    deep += "}";
    deepWant += R"(,"b":0})";
  }
  // In NegativeZeroAndHugeIntegers, 18446744073709551616 is one past the unsigned 64-bit maximum
  // and -9223372036854775809 one below the signed minimum. Both are written as doubles, with
  // shortest digits padded by zeros, while -0.0 keeps its sign as -0. In LoneSurrogateNames both
  // lone surrogates decode to U+FFFD, which makes them one name, so only its last value 4
  // survives, and it sorts after x.
  const Case cases[] = {
      {"DenseEmptyNames", R"({"":0,"":1,"":{"":2,"":3},"":4})", R"({"":4})"},
      {"EscapedAndPlainSpellingsOfOneName", R"({"A":1,"\u0041":2,"B":3,"A":4,"\u0042":5})",
       R"({"A":4,"B":5})"},
      {"LoneSurrogateNames", R"({"\ud800":1,"\udc00":2,"x":3,"\ud800":4})",
       "{\"x\":3,\"\xef\xbf\xbd\":4}"},
      {"InvalidUTF8Names", "{\"\xff\":1,\"a\":2,\"\xfe\":3}", "{\"a\":2,\"\xef\xbf\xbd\":3}"},
      {"NamesSortByBytes",
       "{\"\xc3\xa9\":1,\"z\":2,\"~\":3,\"\\u007f\":4,\"a\\u0000\":5,"
       "\"ab\":6,\"a\":7,\"\\u00e9\":8}",
       "{\"a\":7,\"a\\u0000\":5,\"ab\":6,\"z\":2,\"~\":3,\"\x7f\":4,\"\xc3\xa9\":8}"},
      {"NegativeZeroAndHugeIntegers",
       R"({"z":-0,"y":-0.0,"h":123456789012345678901234567890,"u":18446744073709551616,)"
       R"("n":-9223372036854775809,"m":-9223372036854775808,"e":1E300})",
       R"({"e":1e+300,"h":1.2345678901234568e+29,"m":-9223372036854775808,)"
       R"("n":-9223372036854776000,"u":18446744073709552000,"y":-0,"z":0})"},
      {"DuplicateContainerThenScalar", R"({"k":{"x":[1,{"y":2}]},"j":[],"k":"s","j":{"z":0}})",
       R"({"j":{"z":0},"k":"s"})"},
      {"EscapesInValues", R"({"v":"\u0000\u001f\/\"\\\ud800x\udfff"})",
       "{\"v\":\"\\u0000\\u001f/\\\"\\\\\xef\xbf\xbdx\xef\xbf\xbd\"}"},
      {"DeepDuplicates", deep, deepWant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer writer;
    base::Error err = WriteParsed(writer, c.text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(writer.Take(), c.want);
  }
}

// As a member's value the text lands where the writer is, commas placed as for any value.
TEST(JsonReencodeTest, WritesInsideAnOpenContainer) {
  Writer writer;
  writer.BeginObject().Key("a").Int(1).Key("b");
  // The object is written where b's value goes, with its members sorted to x then y. The writer's
  // comma state carries on, so Key("c") below gets its comma.
  ASSERT_FALSE(WriteParsed(writer, R"({"y":1,"x":[2,{}]})"));
  writer.Key("c");
  ASSERT_FALSE(WriteParsed(writer, "null"));
  writer.EndObject();
  EXPECT_EQ(writer.Take(), R"({"a":1,"b":{"x":[2,{}],"y":1},"c":null})");
}

// A number the parser cannot hold goes on as written, the text around it re-encoded.
TEST(JsonReencodeTest, WritesAHugeNumberAsItStands) {
  const std::string text =
      R"({"b" : 1e400, "a":[ -1E+400, 1e308, 2.50 ], "c":)" + std::string(400, '7') + "}";
  // 1e400 overflows a double and the 400-digit integer is far past any integer type, so this text
  // is accepted only with huge numbers allowed.
  ASSERT_TRUE(Valid(text, HugeNumbers::Allowed));
  Writer writer;
  base::Error err = WriteParsed(writer, text);
  ASSERT_FALSE(err) << err.message();
  // Only the out-of-range numbers keep their spelling. 1e308 is in range and comes back as 1e+308,
  // and 2.50 comes back as 2.5, while the members are still sorted.
  EXPECT_EQ(writer.Take(),
            R"({"a":[-1E+400,1e+308,2.5],"b":1e400,"c":)" + std::string(400, '7') + "}");
}

TEST(JsonReencodeTest, RefusesAMissingValue) {
  Writer writer;
  // Text holding only whitespace has no value to write, so a non-null Error comes back.
  EXPECT_TRUE(WriteParsed(writer, "  "));
}

}  // namespace
}  // namespace base::json
