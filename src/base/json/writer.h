// The exact-bytes JSON writer: Go encoding/json's output form (escaping, number text,
// member order as written, map keys in ascending byte order) and its indented form.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace base::json {

struct WriteOptions {
  // Writes <, > and & as \u003c, \u003e and \u0026 (Go's default); formats read by
  // peers that want the characters as they are turn it off.
  bool EscapeHTML = true;
};

// A streaming writer producing compact JSON. Commas and colons are placed for the
// caller; the caller keeps the nesting balanced (Begin/End pairs, a Key before each
// member value). Strings are escaped the Go way: invalid UTF-8 becomes U+FFFD and
// U+2028/U+2029 are always escaped. Not safe for concurrent use.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});
  // Writes into `buffer`'s storage (its text is dropped): a caller that encodes often
  // passes back what Take gave it and keeps one allocation.
  explicit Writer(std::string buffer, WriteOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next member's name; the value written next is its value.
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Int(std::int64_t number);
  Writer& Uint(std::uint64_t number);
  // FormatNumber's text; NaN and infinities, which JSON cannot hold, are written null.
  Writer& Double(double number);
  Writer& Bool(bool flag);
  Writer& Null();
  // A list of texts; an absent list is written null, an empty one [].
  Writer& Strings(const std::optional<std::vector<std::string>>& texts);
  Writer& Strings(const std::vector<std::string>& texts);
  // An already-encoded JSON value, inserted as is (the caller vouches for it).
  Writer& Raw(std::string_view encoded);
  // Any DOM value; object keys in ascending byte order, strings escaped as above.
  Writer& Value(const nlohmann::json& value);

  // From now on hands the text over in pieces of about `pieceBytes`: at the start of a
  // member or value, once the buffer is within a sixteenth of `pieceBytes` of full,
  // `spill` gets it and writing goes on in a fresh buffer of that capacity. A long text
  // then never grows (and copies) one buffer, and the pieces take little more room than
  // the text. The caller takes the last piece with Take().
  void SpillEvery(std::size_t pieceBytes, std::function<void(std::string)> spill);

  // The text written so far.
  const std::string& Bytes() const { return out_; }
  // Hands the text over and leaves the writer empty, ready for a new value.
  std::string Take();

 private:
  void beforeValue();
  void writeString(std::string_view text);

  WriteOptions options_;
  std::string out_;
  std::function<void(std::string)> spill_;  // Empty unless SpillEvery was called.
  std::size_t pieceBytes_ = 0;
  // One flag per open container: whether a value was already written in it.
  std::vector<bool> hasValue_;
  bool afterKey_ = false;
};

// A DOM value in compact form, object keys in ascending byte order.
std::string Encode(const nlohmann::json& value, WriteOptions options = {});

// Re-lays compact (or any valid) JSON text with two-blank indentation, "key": value
// members, empty containers as {} and [], and a final line feed: the form Go's
// MarshalIndent(v, "", "  ") gives plus a newline. Strings are copied byte for byte.
std::string Indent(std::string_view compactJSON);

// The writer's text for a double: shortest digits that read back to the same value,
// plain decimal unless the exponent is below -6 or at least 21, then 1e+21 / 1e-07.
// NaN and infinities give "null".
std::string FormatNumber(double number);

}  // namespace base::json
