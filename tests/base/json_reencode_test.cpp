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
    ASSERT_TRUE(Valid(c.text));
    auto parsed = Parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    Writer writer;
    base::Error err = WriteParsed(writer, c.text);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(writer.Take(), Encode(*parsed));
  }
}

// As a member's value the text lands where the writer is, commas placed as for any value.
TEST(JsonReencodeTest, WritesInsideAnOpenContainer) {
  Writer writer;
  writer.BeginObject().Key("a").Int(1).Key("b");
  ASSERT_FALSE(WriteParsed(writer, R"({"y":1,"x":[2,{}]})"));
  writer.Key("c");
  ASSERT_FALSE(WriteParsed(writer, "null"));
  writer.EndObject();
  EXPECT_EQ(writer.Take(), R"({"a":1,"b":{"x":[2,{}],"y":1},"c":null})");
}

TEST(JsonReencodeTest, RefusesAMissingValue) {
  Writer writer;
  EXPECT_TRUE(WriteParsed(writer, "  "));
}

}  // namespace
}  // namespace base::json
