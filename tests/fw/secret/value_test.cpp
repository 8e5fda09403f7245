/*
 * Checks secret::Value, a holder of secret bytes made by NewValue whose storage is shared between
 * copies. Reveal returns a fresh std::string each time, Empty reports when there are no bytes, and
 * equality compares content. A default Value equals one made from no bytes. The static_asserts
 * keep a Value from being streamed or converted to std::string.
 */
#include "fw/secret/value.h"

#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace secret {
namespace {

TEST(SecretValueTest, RevealsACopyOfTheBytesGiven) {
  // The embedded NUL and the explicit length of 11 check that no byte is lost at a terminator.
  std::string bytes("cap\0ability", 11);
  Value value = NewValue(bytes);
  bytes[0] = 'X';  // The value holds its own copy.
  EXPECT_EQ(value.Reveal(), std::string("cap\0ability", 11));
  EXPECT_FALSE(value.Empty());
}

TEST(SecretValueTest, RevealHandsOutAFreshCopyEachTime) {
  Value value = NewValue("token");
  std::string first = value.Reveal();
  first.assign(first.size(), '\0');  // What a caller does once done with it.
  // Wiping the returned copy leaves the stored bytes untouched.
  EXPECT_EQ(value.Reveal(), "token");
}

TEST(SecretValueTest, ZeroValueAndEmptyBytesRevealEmpty) {
  struct Case {
    const char* name;
    Value value;
  };
  const Case cases[] = {{"NoStorage", Value()}, {"NoBytes", NewValue("")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.Reveal(), "");
    EXPECT_TRUE(c.value.Empty());
  }
}

TEST(SecretValueTest, CopiesShareTheStorage) {
  Value original = NewValue("shared");
  Value copy = original;
  original = Value();  // The copy keeps the storage alive.
  EXPECT_EQ(copy.Reveal(), "shared");
}

TEST(SecretValueTest, ComparesByContent) {
  EXPECT_EQ(NewValue("a"), NewValue("a"));
  EXPECT_FALSE(NewValue("a") == NewValue("b"));
  EXPECT_FALSE(NewValue("a") == NewValue("ab"));
  // A value with no storage equals one holding no bytes.
  EXPECT_EQ(Value(), NewValue(""));
  EXPECT_FALSE(Value() == NewValue("a"));
}

// The value must never find its way into text by accident.
template <class T>
concept Streamable = requires(std::ostream& out, const T& value) {
  out << value;
};
template <class T>
concept ConvertsToText = std::is_convertible_v<T, std::string>;
// Compilation fails here if an output operator or a conversion to std::string becomes available
// for Value.
static_assert(!Streamable<Value>);
static_assert(!ConvertsToText<Value>);

TEST(SecretValueTest, RevealsFromManyThreadsAtOnce) {
  Value value = NewValue("concurrent-secret");
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      Value copy = value;  // Copies race with reveals, as session threads do.
      for (int i = 0; i < 1000; ++i)
        if (copy.Reveal() != "concurrent-secret") ++mismatches[t];
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Each thread must read the full secret on all 1000 of its reveals.
  for (int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace secret
