// Failures as values: a cheap shared handle (null means success) over an immutable
// detail object, recognised by identity (Is) or by type (As) through any wrapping.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tl {
template <class E>
class unexpected;
}

namespace base {

class Error;

// The body of a failure. Typed failures derive from it and carry their facts as
// fields; callers find them with base::As<T>.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string message() const = 0;
  // The failures this one wraps, outermost first; empty for a leaf.
  virtual std::vector<Error> Unwrap() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: `return nullptr;` reads as success.
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}
  // Lets TRY return a failure from a function whose result is a plain Error.
  Error(tl::unexpected<Error> failure);  // NOLINT(google-explicit-constructor)

  // True when this is a failure.
  explicit operator bool() const { return detail_ != nullptr; }
  // The failure's text; empty for success.
  std::string message() const { return detail_ ? detail_->message() : std::string(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // Identity: two handles are equal when they share one detail object.
  bool operator==(const Error& other) const { return detail_ == other.detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

// A new failure with a fixed text. Declared once (usually `extern const Error` in a
// header) and recognised with Is; each call makes a distinct identity.
Error Sentinel(std::string text);
// A one-off failure with a text; same as Sentinel, named for call sites that
// never compare it.
Error New(std::string text);

// "context: cause". A null cause gives null.
Error Wrap(Error cause, std::string_view context);
// "sentinel: detail", recognised as the sentinel.
Error WithDetail(Error sentinel, std::string_view detail);
// The parts' texts joined by line feeds, recognised as each part. Null parts are
// skipped; no failure at all gives null.
Error Join(std::vector<Error> errors);
template <class... Errors>
Error Join(Error first, Errors... rest) {
  return Join(std::vector<Error>{std::move(first), std::move(rest)...});
}
// A failure with the given text whose causes are `causes` (the %w arguments of
// Errorf).
Error WithCauses(std::string text, std::vector<Error> causes);

// Walks the failure and everything it wraps, depth first.
bool Is(const Error& err, const Error& target);

// The first detail in the chain, depth first, that `match` accepts, or nullptr.
const ErrorDetail* FindDetail(const Error& err,
                              const std::function<bool(const ErrorDetail&)>& match);

// The first failure of type T in the chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(FindDetail(
      err, [](const ErrorDetail& detail) { return dynamic_cast<const T*>(&detail) != nullptr; }));
}

}  // namespace base
