/*
 * Tests base::Error: sentinel identity, Wrap and Join, and what base::Is and base::As find through
 * them. It also covers Errorf's %w, the TRY macro in functions returning base::Result or
 * base::Error, and base::Sprintf's Go-style verbs with its markers for bad or surplus arguments.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/sprintf.h"

namespace {

const base::Error ErrJournalLocked = base::Sentinel("journal locked");

// A typed failure carrying a status code, for base::As to find under wrapping.
struct StatusError final : base::ErrorDetail {
  explicit StatusError(int status) : Status(status) {}
  int Status = 0;
  std::string message() const override { return "status " + std::to_string(Status); }
};

TEST(ErrorTest, WrappingKeepsIdentityThroughSeveralLevelsAndJoin) {
  base::Error wrapped = base::Wrap(base::Wrap(ErrJournalLocked, "open"), "start");
  EXPECT_EQ(wrapped.message(), "start: open: journal locked");
  EXPECT_TRUE(base::Is(wrapped, ErrJournalLocked));

  // Is compares identity, so a second sentinel with the same text does not match.
  base::Error other = base::Sentinel("journal locked");
  EXPECT_FALSE(base::Is(wrapped, other)) << "same text is not the same failure";

  // Join skips null errors and puts a newline between the rest; it yields null when every part is
  // null.
  base::Error joined = base::Join(base::New("first"), nullptr, wrapped);
  EXPECT_EQ(joined.message(), "first\nstart: open: journal locked");
  EXPECT_TRUE(base::Is(joined, ErrJournalLocked));
  EXPECT_FALSE(base::Join(nullptr, nullptr));
}

TEST(ErrorTest, ErrorfWrapsEveryPercentW) {
  base::Error cause = base::Errorf("claim %s: %w", "exec-1", ErrJournalLocked);
  EXPECT_EQ(cause.message(), "claim exec-1: journal locked");
  EXPECT_TRUE(base::Is(cause, ErrJournalLocked));
  base::Error plain = base::Errorf("claim %s: %v", "exec-1", ErrJournalLocked);
  EXPECT_FALSE(base::Is(plain, ErrJournalLocked)) << "%v keeps only the text";
}

TEST(ErrorTest, AsFindsATypedFailureUnderAWrap) {
  base::Error err = base::Wrap(
      base::Join(base::New("x"), base::Error(std::make_shared<StatusError>(409))), "poll");
  const auto* status = base::As<StatusError>(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->Status, 409);
  EXPECT_EQ(base::As<StatusError>(base::New("plain")), nullptr);
}

base::Result<int> half(int n) {
  if (n % 2 != 0) return base::Fail(base::Errorf("%d is odd", n));
  return n / 2;
}
// TRY unwraps a success or returns the failure at once. quarter(8) halves 8 to 4 and then to 2,
// while quarter(6) gets 3 and fails on the second halving; check(5) fails already on the first.
base::Result<int> quarter(int n) { return half(TRY(half(n))); }
base::Error check(int n) {
  TRY(quarter(n));
  return nullptr;
}

TEST(ErrorTest, TryPassesFailuresUpUnchanged) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message(), "3 is odd");
  EXPECT_FALSE(check(4));
  EXPECT_EQ(check(5).message(), "5 is odd");
}

TEST(SprintfTest, GoVerbs) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  // Anything the formatter does not support, such as a precision, the + flag or %c, prints as
  // %!verb(type=value) instead of being formatted. Missing and surplus arguments, and a trailing
  // lone %, get their own markers.
  const Case cases[] = {
      {"quote", base::Sprintf("unsupported agent tool %q", "co\"dex\n"),
       R"(unsupported agent tool "co\"dex\n")"},
      {"invalid utf8", base::Quote("a\xff"), R"("a\xff")"},
      {"unicode kept", base::Quote("é–"), "\"é–\""},
      {"zero pad", base::Sprintf("%03d-%x", 7, 255), "007-ff"},
      {"negative hex", base::Sprintf("%x", -255), "-ff"},
      {"percent", base::Sprintf("100%% %t", true), "100% true"},
      {"missing", base::Sprintf("%s %d", "a"), "a %!d(MISSING)"},
      {"left", base::Sprintf("[%-4s]", "ab"), "[ab  ]"},
      {"float", base::Sprintf("%v %g", 1.5, 1e6), "1.5 1e+06"},
      {"nil failure", base::Sprintf("%v", base::Error()), "<nil>"},
      {"precision", base::Sprintf("%.2f", 3.141592), "%!f(float64=3.141592)"},
      {"plus flag", base::Sprintf("%+d", 5), "%!d(int=5)"},
      {"char", base::Sprintf("%c", 65), "%!c(int=65)"},
      {"text as number", base::Sprintf("%d", "abc"), "%!d(string=abc)"},
      {"nil failure as text", base::Sprintf("%s", base::Error()), "%!s(<nil>)"},
      {"extra", base::Sprintf("x %d", 1, 2, "y", true), "x 1%!(EXTRA int=2, string=y, bool=true)"},
      {"no verb", base::Sprintf("50%", 1), "50%!(NOVERB)%!(EXTRA int=1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
