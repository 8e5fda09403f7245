/*
 * Checks platformUUIDFromIoreg, which pulls the quoted IOPlatformUUID value out of ioreg text. The
 * cases show the rules: between key and value only space, tab, CR, LF or form feed may surround
 * the equals sign, and the value must be double-quoted and closed. The value is trimmed, a pair
 * that breaks the pattern is passed over so a later one can still match, and no match gives
 * nullopt.
 */
#include "fw/machineid/ioreg.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(IoregTest, FindsThePlatformUUID) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Typical",
       "+-o MacBookPro18,3  <class IOPlatformExpertDevice, id 0x100000110>\n"
       "  {\n"
       "    \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"
       "    \"IOPlatformUUID\" = \"4C4C4544-0042-3510-8052-B4C04F565931\"\n"
       "  }\n",
       "4C4C4544-0042-3510-8052-B4C04F565931"},
      {"NoSpaces", "\"IOPlatformUUID\"=\"abc\"", "abc"},
      {"LineBreaksAroundEquals", "\"IOPlatformUUID\"\r\n\t=\f \"abc\"", "abc"},
      {"ValueTrimmed", "\"IOPlatformUUID\" = \"  abc \"", "abc"},
      {"EmptyValue", "\"IOPlatformUUID\" = \"\"", ""},
      {"VerticalTabNotAllowed", "\"IOPlatformUUID\"\v= \"abc\"", std::nullopt},
      {"LaterPairAfterAMismatch", "\"IOPlatformUUID\" : \"bad\"\n\"IOPlatformUUID\" = \"good\"",
       "good"},
      {"UnquotedValue", "\"IOPlatformUUID\" = abc", std::nullopt},
      {"Unterminated", "\"IOPlatformUUID\" = \"abc", std::nullopt},
      {"Missing", "\"IOPlatformSerialNumber\" = \"C02XYZ\"", std::nullopt},
      {"Empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty quoted value yields an empty string, not nullopt.
    EXPECT_EQ(machineid::platformUUIDFromIoreg(c.output), c.want);
  }
}

}  // namespace
