/*
 * Three private detail types back the public builders: a text leaf, a text with wrapped causes,
 * and a join of parts. Wrap and WithDetail build their text eagerly but keep the original error as
 * a cause. That way Is and FindDetail, which recurse through Unwrap depth first, still recognise
 * the original.
 */
#include "base/error.h"

#include <tl/expected.hpp>

namespace base {
namespace {

class TextError final : public ErrorDetail {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorDetail {
 public:
  WrappedError(std::string text, std::vector<Error> causes)
      : text_(std::move(text)), causes_(std::move(causes)) {}
  std::string message() const override { return text_; }
  std::vector<Error> Unwrap() const override { return causes_; }

 private:
  std::string text_;
  std::vector<Error> causes_;
};

class JoinedError final : public ErrorDetail {
 public:
  explicit JoinedError(std::vector<Error> parts) : parts_(std::move(parts)) {}
  std::string message() const override {
    std::string text;
    for (const Error& part : parts_) {
      if (!text.empty()) text += '\n';
      text += part.message();
    }
    return text;
  }
  std::vector<Error> Unwrap() const override { return parts_; }

 private:
  std::vector<Error> parts_;
};

}  // namespace

std::vector<Error> ErrorDetail::Unwrap() const { return {}; }

// Takes the error out of tl::unexpected, so TRY's early return converts straight into a plain
// Error.
Error::Error(tl::unexpected<Error> failure) : Error(std::move(failure.value())) {}

Error Sentinel(std::string text) { return Error(std::make_shared<TextError>(std::move(text))); }

Error New(std::string text) { return Sentinel(std::move(text)); }

Error Wrap(Error cause, std::string_view context) {
  if (!cause) return nullptr;
  std::string text = std::string(context) + ": " + cause.message();
  return WithCauses(std::move(text), {std::move(cause)});
}

Error WithDetail(Error sentinel, std::string_view detail) {
  if (!sentinel) return nullptr;
  std::string text = sentinel.message() + ": " + std::string(detail);
  return WithCauses(std::move(text), {std::move(sentinel)});
}

Error Join(std::vector<Error> errors) {
  // Null parts are removed first: Join(nullptr, nullptr) gives null, while Join(a) still wraps a
  // in a JoinedError.
  std::erase_if(errors, [](const Error& err) { return !err; });
  if (errors.empty()) return nullptr;
  return Error(std::make_shared<JoinedError>(std::move(errors)));
}

Error WithCauses(std::string text, std::vector<Error> causes) {
  // Null causes are dropped, but unlike Join the result is still a failure when none remain.
  std::erase_if(causes, [](const Error& err) { return !err; });
  return Error(std::make_shared<WrappedError>(std::move(text), std::move(causes)));
}

const ErrorDetail* FindDetail(const Error& err,
                              const std::function<bool(const ErrorDetail&)>& match) {
  if (!err) return nullptr;
  // The error itself is tested before its causes, so an outer detail wins over a wrapped one that
  // also matches.
  if (match(*err.detail())) return err.detail();
  for (const Error& cause : err.detail()->Unwrap()) {
    if (const ErrorDetail* found = FindDetail(cause, match)) return found;
  }
  return nullptr;
}

bool Is(const Error& err, const Error& target) {
  // With either side null, only equality decides: Is(nullptr, nullptr) is true, and a failure
  // never matches a null target.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const Error& cause : err.detail()->Unwrap()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace base
