/*
 * Checks the JSON writers built on the atomic file write. WriteJSONValue takes an nlohmann::json
 * value and WriteJSON takes already encoded text. Both write pretty-printed output with a
 * two-space indent, escaped HTML characters and one final newline, under the given mode. Text that
 * is not exactly one JSON value is rejected before any file appears.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "fw/atomicio/atomicio.h"
#include "support/files.h"

namespace {

class WriteJSONTest : public atomiciotest::AtomicioTest {};

TEST_F(WriteJSONTest, AMapIsWrittenWithSortedKeysTwoBlankIndentAndOneFinalNewline) {
  // nlohmann::json objects keep their keys sorted, so b, given first, still comes out after a. The
  // empty object x prints as {} on one line.
  nlohmann::json value = {{"b", 1}, {"a", {{"y", {1, 2}}, {"x", nlohmann::json::object()}}}};
  ASSERT_FALSE(atomicio::WriteJSONValue(At("m.json"), value, 0600));
  EXPECT_EQ(testsupport::ReadFileText(At("m.json")),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": {},\n"
            "    \"y\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"b\": 1\n"
            "}\n");
  EXPECT_EQ(testsupport::ModeOf(At("m.json")), 0600u);
}

TEST_F(WriteJSONTest, HTMLCharactersInTextsAreEscaped) {
  ASSERT_FALSE(atomicio::WriteJSONValue(At("h.json"), {{"t", "<a&b>"}}, 0644));
  EXPECT_EQ(testsupport::ReadFileText(At("h.json")),
            "{\n  \"t\": \"\\u003ca\\u0026b\\u003e\"\n}\n");
  EXPECT_EQ(testsupport::ModeOf(At("h.json")), 0644u);
}

TEST_F(WriteJSONTest, AnEncodedRecordKeepsItsMemberOrder) {
  // Unlike a json value, the encoded record keeps z, a, m in their written order instead of
  // sorting them.
  ASSERT_FALSE(atomicio::WriteJSON(At("r.json"), R"({"z":1,"a":[],"m":{"k":"v"}})", 0600));
  EXPECT_EQ(testsupport::ReadFileText(At("r.json")),
            "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {\n    \"k\": \"v\"\n  }\n}\n");
}

TEST_F(WriteJSONTest, TextThatIsNotOneJSONValueFailsAndWritesNothing) {
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"Empty", ""},    {"Unclosed", R"({"a":1)"},         {"TrailingData", R"({"a":1} {})"},
      {"Bare", "nope"}, {"UnclosedString", R"({"a":"b})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = atomicio::WriteJSON(At("bad.json"), c.text, 0600);
    ASSERT_TRUE(err);
    // Every rejected text gives a message starting with "marshal json: ", and the empty listing
    // shows that no file or temporary was made.
    EXPECT_EQ(err.message().rfind("marshal json: ", 0), 0u) << err.message();
    EXPECT_EQ(testsupport::DirEntries(dir_.path()), std::vector<std::string>{});
  }
}

}  // namespace
