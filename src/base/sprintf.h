// Go-style formatting for message texts: Sprintf("claim %s: %w", id, err).
// Verbs: %s and %v (a value's text; a failure's message), %d, %x and %X (integers,
// or a text's bytes in hexadecimal), %q (base::Quote of a text or a failure's
// message), %t (true/false), %g (a number's shortest form), %w (a failure's message;
// Errorf records it as a cause) and %%. Width and the flags '-' and '0' are honoured.
// Anything else shows in the text as Go shows it: a verb without an argument prints
// "%!d(MISSING)", a verb that does not suit its argument, or that asks for a flag or
// precision not honoured here, prints "%!d(string=abc)", and arguments left over print
// "%!(EXTRA int=5, string=x)".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace base {

class FormatArg {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, Error>;

  FormatArg(std::string_view text) : value_(text) {}                      // NOLINT
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  FormatArg(const char* text) : value_(std::string_view(text)) {}         // NOLINT
  FormatArg(bool flag) : value_(flag) {}                                  // NOLINT
  FormatArg(double number) : value_(number) {}                            // NOLINT
  FormatArg(const Error& err) : value_(err) {}                            // NOLINT
  template <class Integer>
  requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>)
      FormatArg(Integer number) {  // NOLINT
    if constexpr (std::is_signed_v<Integer>)
      value_ = static_cast<std::int64_t>(number);
    else
      value_ = static_cast<std::uint64_t>(number);
  }

  const Value& value() const { return value_; }

 private:
  Value value_;
};

std::string Sprintf(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  return Sprintf(format, std::vector<FormatArg>{FormatArg(args)...});
}

// A failure whose text is Sprintf's, wrapping every failure given for a %w.
Error Errorf(std::string_view format, const std::vector<FormatArg>& args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  return Errorf(format, std::vector<FormatArg>{FormatArg(args)...});
}

// Go's strconv.Quote: double quotes, backslash escapes for quotes, backslashes,
// control and non-printing characters, \x.. for bytes that are not UTF-8.
std::string Quote(std::string_view text);

}  // namespace base
