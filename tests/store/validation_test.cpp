/*
 * Pins down the error values behind the store's validation codes. validationCode maps a known name
 * to one fixed error whose text is "store validation: " plus the name, and gives no error for
 * unknown names. invalidStoreBranch and invalidStore build failures that base::Is matches against
 * those values. The category text is appended to the message only when the category is known.
 */
#include "store/validation.h"

#include <gtest/gtest.h>

namespace {

TEST(ValidationTest, EachCodeHasOneFixedValueNamedAfterIt) {
  for (const char* code : {"private_directory", "posix_destination_links", "ownership_group"}) {
    SCOPED_TRACE(code);
    base::Error value = store::validationCode(code);
    ASSERT_TRUE(value);
    EXPECT_EQ(value.message(), std::string("store validation: ") + code);
    // Equal on each call, so base::Is can match a failure against a freshly looked-up code.
    EXPECT_EQ(store::validationCode(code), value) << "the same identity every time";
  }
  EXPECT_FALSE(store::validationCode("no_such_code"));
  EXPECT_NE(store::validationCode("symlink"), store::validationCode("regular_file"));
}

TEST(ValidationTest, ABranchFailureIsBothCodesAndReadsAsItsCategory) {
  // Worked example: %s takes /s/f, then octalMode(0644) gives "0644". The file_mode text follows
  // after a colon.
  base::Error err = store::invalidStoreBranch("file_mode", "posix_file_mode",
                                              "store: private file %s has mode %s, want 0600",
                                              {"/s/f", store::octalMode(0644)});
  EXPECT_TRUE(base::Is(err, store::validationCode("file_mode")));
  EXPECT_TRUE(base::Is(err, store::validationCode("posix_file_mode")));
  EXPECT_FALSE(base::Is(err, store::validationCode("posix_file_owner")));
  EXPECT_EQ(err.message(),
            "store: private file /s/f has mode 0644, want 0600: store validation: file_mode");
  // The detail keeps the message without the category suffix.
  const auto* detail = base::As<store::validationFailure>(err);
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->Message, "store: private file /s/f has mode 0644, want 0600");

  // Wrapping keeps the branch code matchable through base::Is.
  base::Error wrapped = base::Wrap(err, "store: replace ownership manifest");
  EXPECT_TRUE(base::Is(wrapped, store::validationCode("posix_file_mode")));
}

TEST(ValidationTest, ABranchFailureWithoutACategoryIsTheMessageAlone) {
  // An unknown category adds no suffix, yet the branch code still matches.
  base::Error err = store::invalidStoreBranch("unknown", "posix_file_mode", "store: odd");
  EXPECT_EQ(err.message(), "store: odd");
  EXPECT_TRUE(base::Is(err, store::validationCode("posix_file_mode")));
}

TEST(ValidationTest, ASingleCodeFailureWrapsItsValue) {
  base::Error err = store::invalidStore("ownership_pid", "store: pid %d is not positive", {-3});
  EXPECT_EQ(err.message(), "store: pid -3 is not positive: store validation: ownership_pid");
  EXPECT_TRUE(base::Is(err, store::validationCode("ownership_pid")));

  // The same holds for invalidStore: an unknown code leaves just the formatted message.
  base::Error bare = store::invalidStore("no_such_code", "store: %s", {"plain"});
  EXPECT_EQ(bare.message(), "store: plain");
}

TEST(ValidationTest, ModesPrintAsFourOctalDigits) {
  EXPECT_EQ(store::octalMode(0644), "0644");
  // Zero is padded to four digits.
  EXPECT_EQ(store::octalMode(0), "0000");
  EXPECT_EQ(store::octalMode(0700), "0700");
}

}  // namespace
