// Result<T>: a value or a failure, and TRY to pass a failure up unchanged.
#pragma once

#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "base/error.h"

namespace base {

// [[nodiscard]] so that a dropped failure does not compile silently; the class adds
// nothing else to tl::expected.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(tl::expected<T, Error> other)  // NOLINT(google-explicit-constructor)
      : tl::expected<T, Error>(std::move(other)) {}
};

// `return base::Fail(err);` from a function returning Result<T>.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

namespace internal {
inline bool tryFailed(const Error& err) { return static_cast<bool>(err); }
template <class T>
bool tryFailed(const Result<T>& result) {
  return !result.has_value();
}
inline Error tryError(Error&& err) { return std::move(err); }
template <class T>
Error tryError(Result<T>&& result) {
  return std::move(result).error();
}
inline void tryValue(Error&&) {}
template <class T>
T tryValue(Result<T>&& result) {
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}
}  // namespace internal

}  // namespace base

// Evaluates a Result<T> or an Error; on failure returns it from the enclosing
// function (which returns Result<U> or Error), otherwise yields the value. Each
// expansion names its own temporary, so TRY may nest without shadowing.
#define TRY(expr) BASE_TRY_IMPL_(expr, BASE_TRY_CONCAT_(tryResult_, __COUNTER__))
#define BASE_TRY_CONCAT_(a, b) BASE_TRY_CONCAT2_(a, b)
#define BASE_TRY_CONCAT2_(a, b) a##b
#define BASE_TRY_IMPL_(expr, result)                                      \
  ({                                                                      \
    auto&& result = (expr);                                               \
    if (::base::internal::tryFailed(result))                              \
      return ::base::Fail(::base::internal::tryError(std::move(result))); \
    ::base::internal::tryValue(std::move(result));                        \
  })
