// Parsing that never throws and strict typed readers over the parsed value.
#include "base/json/reader.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/json/accept.h"
#include "base/json/codec.h"
#include "base/json/repair.h"
#include "base/json/scan.h"
#include "base/json/writer.h"
#include "base/sprintf.h"

namespace base::json {
namespace {

// nlohmann's texts begin "[json.exception.parse_error.101] "; the bracket is noise.
// A parse error ends "; last read: '...'", quoting the token being read without
// limit: for a reply cut inside a long string that is megabytes in every logged
// failure, and the text may be a credential. Where and what went wrong is kept.
std::string parseFailureText(std::string_view what) {
  what = what.substr(0, what.find("; last read:"));
  if (!what.starts_with("[json.exception.")) return std::string(what);
  auto close = what.find("] ");
  if (close == std::string_view::npos) return std::string(what);
  return std::string(what.substr(close + 2));
}

base::Error wrongType(std::string_view what, std::string_view want, const nlohmann::json& value) {
  // %w keeps WrongType's error wrapped inside the field-named message.
  return base::Errorf("json: %s: %w", what, WrongType(want, value));
}

// One value through its default codec; failures read "json: <what>: ...".
template <class T>
base::Result<T> readValue(const nlohmann::json& value, std::string_view what) {
  // The codec fills a value-initialized T. Any codec failure is wrapped as "json: <what>: ...".
  T out{};
  if (base::Error err = Codec<T>().Read(value, out))
    return base::Fail(base::Errorf("json: %s: %w", what, err));
  return out;
}

base::Result<nlohmann::json> parseStrict(std::string_view input) {
  // The parser would stop at a NUL and take what came before for the whole input.
  if (internal::HasNul(input))
    return base::Fail(
        base::Errorf("json: invalid character '\\x00' at offset %d", input.find('\0')));
  try {
    // Parsing goes through the view's iterators, so the text needs no terminating NUL. Library
    // exceptions become failures, and nothing thrown reaches the caller.
    return nlohmann::json::parse(input.begin(), input.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::New("json: " + parseFailureText(e.what())));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("json: %s", e.what()));
  }
}

// %q quotes the key, giving `field "key"` in failure texts.
std::string fieldName(std::string_view key) { return base::Sprintf("field %q", key); }

}  // namespace

const base::Error ErrTooManyElements = base::Sentinel("json: too many elements");
const base::Error ErrTooDeep =
    base::Sentinel(base::Sprintf("json: exceeded max depth of %d", internal::kMaxDepth));

base::Result<nlohmann::json> Parse(std::string_view text, ParseOptions options) {
  // A leading UTF-8 byte order mark is refused before any other check.
  if (text.starts_with(internal::kByteOrderMark))
    return base::Fail(base::New("json: invalid character 'ï' looking for beginning of value"));
  // Depth and element limits are checked by a bracket scan before anything is built. Oversized
  // text from a peer therefore costs no allocation.
  TRY(CheckSize(text, options));
  std::string_view input = text;
  if (options.AllowTrailingData) {
    // When the scan finds no closed value, the whole text goes to the parser, which reports the
    // fault.
    if (auto extent = internal::ScanValue(text, internal::SkipSpace(text, 0)))
      input = text.substr(0, extent->end);
  }
  auto parsed = parseStrict(input);
  if (parsed) return parsed;
  // Only text the strict parser refused pays for the repair pass.
  auto repaired = internal::RepairStrings(input);
  if (!repaired) return parsed;
  auto second = parseStrict(*repaired);
  return second ? second : parsed;
}

base::Error CheckSize(std::string_view text, ParseOptions options) {
  auto extent = internal::ScanValue(text, internal::SkipSpace(text, 0));
  // Text whose first value never closes is not refused here; the parser reports it with a better
  // message.
  if (!extent) return nullptr;
  if (extent->depth > internal::kMaxDepth) return ErrTooDeep;
  // MaxElements of 0 disables the element limit.
  if (options.MaxElements != 0 && extent->elements > options.MaxElements) return ErrTooManyElements;
  return nullptr;
}

base::Result<std::string> ReadString(const nlohmann::json& value, std::string_view what) {
  return readValue<std::string>(value, what);
}

base::Result<std::int64_t> ReadInt(const nlohmann::json& value, std::string_view what) {
  return readValue<std::int64_t>(value, what);
}

base::Result<std::uint64_t> ReadUint(const nlohmann::json& value, std::string_view what) {
  return readValue<std::uint64_t>(value, what);
}

base::Result<double> ReadDouble(const nlohmann::json& value, std::string_view what) {
  return readValue<double>(value, what);
}

base::Result<bool> ReadBool(const nlohmann::json& value, std::string_view what) {
  return readValue<bool>(value, what);
}

base::Result<ObjectReader> ObjectReader::From(const nlohmann::json& value) {
  if (!value.is_object()) return base::Fail(wrongType("value", "an object", value));
  // The reader stores only the address of `value`; it neither copies nor owns it.
  return ObjectReader(&value);
}

const nlohmann::json* ObjectReader::Find(std::string_view key) const {
  auto it = value_->find(key);
  // A member present as null is treated exactly as one that is absent.
  if (it == value_->end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

// Reads an optional member through one of the single-value readers.
template <class T>
base::Result<std::optional<T>> readMember(const ObjectReader& reader, std::string_view key,
                                          base::Result<T> (*read)(const nlohmann::json&,
                                                                  std::string_view)) {
  const nlohmann::json* value = reader.Find(key);
  // An absent member is not an error and gives an empty optional. A present member that fails to
  // read names its key in the failure.
  if (value == nullptr) return std::optional<T>();
  return std::optional<T>(TRY(read(*value, fieldName(key))));
}

}  // namespace

base::Result<std::optional<std::string>> ObjectReader::String(std::string_view key) const {
  return readMember(*this, key, &ReadString);
}

base::Result<std::optional<std::int64_t>> ObjectReader::Int(std::string_view key) const {
  return readMember(*this, key, &ReadInt);
}

base::Result<std::optional<std::uint64_t>> ObjectReader::Uint(std::string_view key) const {
  return readMember(*this, key, &ReadUint);
}

base::Result<std::optional<double>> ObjectReader::Double(std::string_view key) const {
  return readMember(*this, key, &ReadDouble);
}

base::Result<std::optional<bool>> ObjectReader::Bool(std::string_view key) const {
  return readMember(*this, key, &ReadBool);
}

base::Result<std::optional<ObjectReader>> ObjectReader::Object(std::string_view key) const {
  const nlohmann::json* value = Find(key);
  if (value == nullptr) return std::optional<ObjectReader>();
  if (!value->is_object()) return base::Fail(wrongType(fieldName(key), "an object", *value));
  // The nested reader points into the same value tree, so the same lifetime rule applies to it.
  return std::optional<ObjectReader>(ObjectReader(value));
}

base::Result<const nlohmann::json*> ObjectReader::Array(std::string_view key) const {
  const nlohmann::json* value = Find(key);
  // Absent, null and array values all pass through; the caller tells them apart by nullptr.
  if (value == nullptr || value->is_array()) return value;
  return base::Fail(wrongType(fieldName(key), "an array", *value));
}

base::Result<std::optional<std::vector<std::string>>> ObjectReader::Strings(
    std::string_view key) const {
  const nlohmann::json* list = TRY(Array(key));
  if (list == nullptr) return std::optional<std::vector<std::string>>();
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (std::size_t i = 0; i < list->size(); ++i)
    texts.push_back(TRY(ReadString((*list)[i], base::Sprintf("field %q[%d]", key, i))));
  return std::optional<std::vector<std::string>>(std::move(texts));
}

base::Error ObjectReader::RefuseUnknown(std::initializer_list<std::string_view> known) const {
  // The object's members are visited in object_t's order, which for nlohmann::json's default
  // std::map is key order. Each key is checked against every known name, and the first unknown key
  // fails.
  for (const auto& [key, member] : value_->get_ref<const nlohmann::json::object_t&>()) {
    bool isKnown = false;
    for (std::string_view name : known) isKnown = isKnown || name == key;
    if (!isKnown) return base::Errorf("json: unknown field %q", key);
  }
  return nullptr;
}

}  // namespace base::json
