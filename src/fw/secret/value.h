// Secret bytes (a session capability) kept out of logs and files: a Value has no
// text, stream or JSON form, and its storage is zeroed when the last holder goes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace secret {

namespace internal {
class Storage;
}

// A handle on shared, immutable secret bytes. Copying a Value copies the handle, not
// the bytes. The default Value has no storage and reveals empty. Safe to reveal from
// any thread. Deliberately has no operator<<, formatter or JSON conversion: the only
// way to the bytes is Reveal, which a reader of the calling code can see.
class Value {
 public:
  Value() = default;

  // A fresh copy of the held bytes, owned by the caller, who should zero it
  // (sodium_memzero) once done. Empty for a Value without storage.
  std::string Reveal() const;
  // True when there is nothing to reveal.
  bool Empty() const;

  // Equal when both hold the same bytes (compared in constant time for equal
  // lengths); a Value without storage equals one holding no bytes.
  bool operator==(const Value& other) const;

 private:
  friend Value NewValue(std::string_view bytes);
  explicit Value(std::shared_ptr<const internal::Storage> storage) : storage_(std::move(storage)) {}
  std::shared_ptr<const internal::Storage> storage_;
};

// A Value whose storage holds a private copy of `bytes`.
Value NewValue(std::string_view bytes);

// Zeroes the bytes of a revealed secret (sodium_memzero), leaving its length.
void Wipe(std::string& revealed);

}  // namespace secret
