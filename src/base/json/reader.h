// Strict JSON readers: parsing that never throws, typed member access that refuses
// fractions and out-of-range numbers for integers, and raw spans of member values.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace base::json {

// Parse's refusal of text with more elements than its options allow.
extern const base::Error ErrTooManyElements;
// The refusal of text nested deeper than the readers accept (Parse, Valid, RawMembers):
// "json: exceeded max depth of 512".
extern const base::Error ErrTooDeep;

struct ParseOptions {
  // Accepts (and ignores) anything after the first value; otherwise only white space
  // may follow it.
  bool AllowTrailingData = false;
  // Refuses text with more containers and separating commas than this (0: no limit), with
  // ErrTooManyElements. A
  // parsed value takes up to about 90 bytes per element however small its text, so this
  // bounds the memory that text from a peer can take.
  std::size_t MaxElements = 0;
};

// Parses one JSON value. Numbers written with a fraction or an exponent are kept as
// floats even when whole, so integer readers can refuse them. As Go's decoder does,
// invalid UTF-8 bytes and unpaired surrogate escapes inside strings read as U+FFFD.
// Fails with "json: ..." on malformed text, nesting deeper than 512 levels, more
// elements than the options allow, or data after the value.
base::Result<nlohmann::json> Parse(std::string_view text, ParseOptions options = {});

// How a check treats a number beyond a double's range (1e400, -1e400): Parse refuses it, as
// no value can hold it, but JSON's grammar allows it, and text that is checked and then
// passed on as written (a message, a request's body) may hold one.
enum class HugeNumbers { Refused, Allowed };

// Whether Parse(text) would succeed, found without building the value: for text that is
// only checked, this saves the allocation of every member and element. With
// HugeNumbers::Allowed, also text that Parse refuses only for numbers beyond its range.
bool Valid(std::string_view text, HugeNumbers huge = HugeNumbers::Refused);

// The refusals Parse makes before it builds anything, in one quick pass that follows
// brackets and strings only (no validation): ErrTooDeep, or ErrTooManyElements past the
// options' limit; null otherwise.
base::Error CheckSize(std::string_view text, ParseOptions options = {});

// Strict typed access to one JSON object. A member whose value is null reads as
// absent. Failures read `json: field "key": ...`. Holds a pointer to the value it
// was made from, which must outlive it.
class ObjectReader {
 public:
  // Fails unless `value` is an object.
  static base::Result<ObjectReader> From(const nlohmann::json& value);

  base::Result<std::optional<std::string>> String(std::string_view key) const;
  // Refuses fractions (1.5, and 1.0 as written), exponent forms and out-of-range values.
  base::Result<std::optional<std::int64_t>> Int(std::string_view key) const;
  base::Result<std::optional<std::uint64_t>> Uint(std::string_view key) const;
  base::Result<std::optional<double>> Double(std::string_view key) const;
  base::Result<std::optional<bool>> Bool(std::string_view key) const;
  // An object member as its own reader; absent or null gives nullopt.
  base::Result<std::optional<ObjectReader>> Object(std::string_view key) const;
  // An array member; absent or null gives nullptr, a non-array a failure.
  base::Result<const nlohmann::json*> Array(std::string_view key) const;
  // A list of strings; absent or null gives nullopt (distinct from an empty list).
  base::Result<std::optional<std::vector<std::string>>> Strings(std::string_view key) const;
  // The member's value; nullptr when absent or null.
  const nlohmann::json* Find(std::string_view key) const;
  // A failure naming the first member (in byte order) not in `known`; null if none.
  base::Error RefuseUnknown(std::initializer_list<std::string_view> known) const;

  const nlohmann::json& value() const { return *value_; }

 private:
  explicit ObjectReader(const nlohmann::json* value) : value_(value) {}
  const nlohmann::json* value_;
};

// Typed readers for a single value (an array element, a top-level value); `what`
// names it in failures ("json: <what>: ...").
base::Result<std::string> ReadString(const nlohmann::json& value, std::string_view what);
base::Result<std::int64_t> ReadInt(const nlohmann::json& value, std::string_view what);
base::Result<std::uint64_t> ReadUint(const nlohmann::json& value, std::string_view what);
base::Result<double> ReadDouble(const nlohmann::json& value, std::string_view what);
base::Result<bool> ReadBool(const nlohmann::json& value, std::string_view what);

// Raw spans: the exact bytes of each top-level member value of an object text, as
// received, in the order received (duplicates kept). Fails unless the text is one
// valid JSON object (ErrTooDeep, wrapped, when it nests too deep).
base::Result<std::vector<std::pair<std::string, std::string>>> RawMembers(
    std::string_view objectText);

// RawMembers of a text already found valid, such as a member span RawMembers gave: the
// same members without checking the text again, which on large text costs more than
// the split. Fails only when the text is not an object; text that was never checked
// gives unspecified members, never a fault.
base::Result<std::vector<std::pair<std::string, std::string>>> CheckedRawMembers(
    std::string_view checkedObjectText);

// The same members with each value as a span of the text given, not a copy: valid for as
// long as that text is. For large values, where a copy costs more than the reading. The text
// is checked as Valid(objectText, huge) checks it.
using RawMemberView = std::pair<std::string, std::string_view>;
base::Result<std::vector<RawMemberView>> RawMemberViews(std::string_view objectText,
                                                        HugeNumbers huge = HugeNumbers::Refused);
base::Result<std::vector<RawMemberView>> CheckedRawMemberViews(std::string_view checkedObjectText);

// The raw text of the last top-level member named `key` (a plain name, without escapes)
// of an object text, whatever the nesting of the other members. Found by following
// brackets and strings only, so it reads the top of text that is too deep to parse, but it
// is no validation: check the member before use. nullopt when there is none.
std::optional<std::string_view> TopLevelMemberText(std::string_view objectText,
                                                   std::string_view key);

// Walks one object's members in order without building the object: `visit` gets
// each member's decoded name and the exact text of its value. The text around the
// values (brackets, names, colons, commas, and nothing but white space after the
// closing bracket) is checked here; the values are not: the visitor parses each one
// (Parse), so text of any size is read a value at a time. Fails with "json: ..." on
// malformed text around the values, a value nesting deeper than Parse accepts, or
// with the visitor's failure, and stops there.
base::Error ForEachMember(
    std::string_view objectText,
    const std::function<base::Error(const std::string& key, std::string_view value)>& visit);
// The same walk over one array's elements, in order.
base::Error ForEachElement(std::string_view arrayText,
                           const std::function<base::Error(std::string_view value)>& visit);

// The text of the first value in `text` (white space before it skipped), found by
// following brackets and strings only, so it is cheap but not a validation; nullopt
// when no value closes or it nests deeper than Parse accepts. Whatever follows the
// value is not looked at.
std::optional<std::string_view> FirstValueText(std::string_view text);

}  // namespace base::json
