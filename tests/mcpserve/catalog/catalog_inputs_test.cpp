// call_api's inputs read from the call's arguments text and written back as the request's
// body: the bytes are those of the parsed object, whichever members stay text.
#include "mcpserve/catalog/catalog_inputs.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string body(const std::string& inputsText, bool keepAsText) {
  // The members kept as text are spans of the arguments text, which outlives them.
  const std::string arguments = R"({"api_id":"a","inputs":)" + inputsText + "}";
  auto inputs =
      mcpserve::readCatalogInputs(arguments, [&](std::string_view) { return keepAsText; });
  EXPECT_TRUE(inputs) << inputs.error().message();
  if (!inputs) return "";
  auto encoded = mcpserve::encodeCatalogInputs(*inputs);
  EXPECT_TRUE(encoded) << encoded.error().message();
  return encoded ? *encoded : "";
}

// Bytes pinned as written before the members were sorted in place, with every member
// kept as text and with all of them built.
TEST(CatalogInputsTest, WritesThePinnedBytesWhateverStaysText) {
  struct Case {
    const char* name;
    std::string inputs;
    std::string want;
  };
  const Case cases[] = {
      {"DenseEmptyNames", R"({"k":{"":0,"":[],"":{"":1}},"k":{"":0,"":2}})", R"({"k":{"":2}})"},
      {"TopLevelArrays", R"({"1":[],"0":[],"10":[1],"0":[2]})", R"({"0":[2],"1":[],"10":[1]})"},
      {"EscapedSpellingsOfOneName", R"({"\u0041":[1],"B":{},"A":[2],"\u0042":[3]})",
       R"({"A":[2],"B":[3]})"},
      {"ContainerThenScalar", R"({"k":[1],"j":2,"k":"s","j":{"z":-0}})",
       R"({"j":{"z":0},"k":"s"})"},
      {"LoneSurrogateAndInvalidNames", "{\"\\ud800\":[1],\"\xff\":[2],\"a\":[-0.0]}",
       "{\"a\":[-0],\"\xef\xbf\xbd\":[2]}"},
      {"HugeNumbersInside", R"({"n":[123456789012345678901234567890,-9223372036854775809]})",
       R"({"n":[1.2345678901234568e+29,-9223372036854776000]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(body(c.inputs, /*keepAsText=*/true), c.want);
    EXPECT_EQ(body(c.inputs, /*keepAsText=*/false), c.want);
  }
}

// A member a step sets after reading replaces the one kept as text under its name.
TEST(CatalogInputsTest, AMemberSetLaterReplacesTheOneKept) {
  auto inputs = mcpserve::readCatalogInputs(R"({"inputs":{"b":[1],"a":[2],"c":{}}})",
                                            [](std::string_view) { return true; });
  ASSERT_TRUE(inputs) << inputs.error().message();
  inputs->built["a"] = "set";
  inputs->built["bb"] = 1;
  auto encoded = mcpserve::encodeCatalogInputs(*inputs);
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(*encoded, R"({"a":"set","b":[1],"bb":1,"c":{}})");
}

}  // namespace
