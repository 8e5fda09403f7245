// The Go-style flag parser: the forms it reads, where it stops, and its messages.
#include "cmd/quorbel-worker-next/config/flag_set.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

struct parsed {
  std::string name;
  std::chrono::nanoseconds interval;
};

// Both one and two dashes are accepted, and a value follows either after = or as the next word.
// Parsing stops at the first non-flag word or a lone dash, and after --, leaving the later words
// unread. Durations need a unit, except a bare 0, and negative durations are allowed.
TEST(FlagSetTest, Forms) {
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    std::string wantName;
    std::chrono::nanoseconds wantInterval;
    std::string wantFailure{};
  } cases[] = {
      {"Defaults", {}, "def", 5s},
      {"OneDashSeparate", {"-name", "a"}, "a", 5s},
      {"TwoDashesEquals", {"--name=a=b"}, "a=b", 5s},
      {"EmptyValue", {"-name="}, "", 5s},
      {"StopsAtNonFlag", {"-name", "a", "extra", "-name", "b"}, "a", 5s},
      {"StopsAtLoneDash", {"-", "-name", "b"}, "def", 5s},
      {"DoubleDashEndsFlags", {"--", "-name", "b"}, "def", 5s},
      {"Duration", {"-interval", "1m30s"}, "def", 90s},
      {"BareZero", {"-interval=0"}, "def", 0s},
      {"Negative", {"-interval=-2ms"}, "def", -2ms},
      {"Unknown", {"-x"}, "def", 5s, "flag provided but not defined: -x"},
      {"NoValue", {"--interval"}, "def", 5s, "flag needs an argument: -interval"},
      {"BadDuration",
       {"-interval", "5"},
       "def",
       5s,
       "invalid value \"5\" for flag -interval: parse error"},
      {"ThreeDashes", {"---name"}, "def", 5s, "bad flag syntax: ---name"},
      {"DashEquals", {"-=a"}, "def", 5s, "bad flag syntax: -=a"},
      {"Help", {"-help=1"}, "def", 5s, "flag: help requested"},
  };
  // A fresh set is built for each row so that earlier rows leave nothing behind; in every failing
  // row the variables keep their defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    parsed out;
    cmd::flagSet set("t");
    set.String(&out.name, "name", "def", "The name");
    set.Duration(&out.interval, "interval", 5s, "The interval");
    std::string diagnostics;
    base::Error err = set.Parse(c.arguments, &diagnostics);
    EXPECT_EQ(err.message(), c.wantFailure);
    EXPECT_EQ(out.name, c.wantName);
    EXPECT_EQ(out.interval, c.wantInterval);
    if (c.wantFailure.empty()) {
      EXPECT_EQ(diagnostics, "");
      continue;
    }
    // On failure the diagnostics hold the message line followed by the usage text, except for a
    // help request, which prints only the usage.
    std::string message = err == cmd::ErrHelp ? "" : c.wantFailure + "\n";
    EXPECT_EQ(diagnostics, message + set.Usage());
  }
}

// Usage lists flags sorted by name, each with its type and an indented, tab-led help line. A
// default is shown only when it is not empty or zero, strings are quoted with escapes, durations
// use the 1m30s form, and a flag marked secret never shows its default.
TEST(FlagSetTest, UsageListsFlagsByNameWithDefaultsThatAreNotZero) {
  std::string text, secret, empty;
  std::chrono::nanoseconds interval, zero;
  cmd::flagSet set("run");
  set.String(&text, "text", "a\"b", "Some text");
  set.String(&secret, "secret", "hunter2", "A secret", /*secret=*/true);
  set.String(&empty, "empty", "", "Nothing");
  set.Duration(&interval, "interval", 90s, "How often");
  set.Duration(&zero, "zero", 0s, "Never");
  EXPECT_EQ(set.Usage(),
            "Usage of run:\n"
            "  -empty string\n    \tNothing\n"
            "  -interval duration\n    \tHow often (default 1m30s)\n"
            "  -secret string\n    \tA secret\n"
            "  -text string\n    \tSome text (default \"a\\\"b\")\n"
            "  -zero duration\n    \tNever\n");
}

}  // namespace
