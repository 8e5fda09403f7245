// Parsing that never throws and strict typed readers over the parsed value.
#include "base/json/reader.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json/repair.h"
#include "base/json/scan.h"
#include "base/json/writer.h"
#include "base/sprintf.h"

namespace base::json {
namespace {

// nlohmann's texts begin "[json.exception.parse_error.101] "; the bracket is noise.
std::string withoutExceptionTag(std::string_view what) {
  if (!what.starts_with("[json.exception.")) return std::string(what);
  auto close = what.find("] ");
  if (close == std::string_view::npos) return std::string(what);
  return std::string(what.substr(close + 2));
}

base::Error wrongType(std::string_view what, std::string_view want, const nlohmann::json& value) {
  return base::Errorf("json: %s: want %s, got %s", what, want, value.type_name());
}

base::Error notRepresentable(std::string_view what, std::string_view type,
                             const nlohmann::json& value) {
  return base::Errorf("json: %s: cannot read number %s as %s", what, Encode(value), type);
}

base::Result<nlohmann::json> parseStrict(std::string_view input) {
  try {
    return nlohmann::json::parse(input.begin(), input.end());
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::New("json: " + withoutExceptionTag(e.what())));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("json: %s", e.what()));
  }
}

std::string fieldName(std::string_view key) { return base::Sprintf("field %q", key); }

}  // namespace

base::Result<nlohmann::json> Parse(std::string_view text, ParseOptions options) {
  std::string_view input = text;
  if (auto extent = internal::ScanValue(text, internal::SkipSpace(text, 0))) {
    if (extent->depth > internal::kMaxDepth)
      return base::Fail(base::Errorf("json: exceeded max depth of %d", internal::kMaxDepth));
    if (options.AllowTrailingData) input = text.substr(0, extent->end);
  }
  auto parsed = parseStrict(input);
  if (parsed) return parsed;
  // Only text the strict parser refused pays for the repair pass.
  auto repaired = internal::RepairStrings(input);
  if (!repaired) return parsed;
  auto second = parseStrict(*repaired);
  return second ? second : parsed;
}

base::Result<std::string> ReadString(const nlohmann::json& value, std::string_view what) {
  if (!value.is_string()) return base::Fail(wrongType(what, "a string", value));
  return value.get<std::string>();
}

// Integers written with a fraction or an exponent parse as floats and are refused
// here even when whole ("1.0", "1e2"), as Go's decoder refuses them.
base::Result<std::int64_t> ReadInt(const nlohmann::json& value, std::string_view what) {
  if (!value.is_number()) return base::Fail(wrongType(what, "a number", value));
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return base::Fail(notRepresentable(what, "int64", value));
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return base::Fail(notRepresentable(what, "int64", value));
}

base::Result<std::uint64_t> ReadUint(const nlohmann::json& value, std::string_view what) {
  if (!value.is_number()) return base::Fail(wrongType(what, "a number", value));
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return base::Fail(notRepresentable(what, "uint64", value));
}

base::Result<double> ReadDouble(const nlohmann::json& value, std::string_view what) {
  if (!value.is_number()) return base::Fail(wrongType(what, "a number", value));
  return value.get<double>();
}

base::Result<bool> ReadBool(const nlohmann::json& value, std::string_view what) {
  if (!value.is_boolean()) return base::Fail(wrongType(what, "a boolean", value));
  return value.get<bool>();
}

base::Result<ObjectReader> ObjectReader::From(const nlohmann::json& value) {
  if (!value.is_object()) return base::Fail(wrongType("value", "an object", value));
  return ObjectReader(&value);
}

const nlohmann::json* ObjectReader::Find(std::string_view key) const {
  auto it = value_->find(key);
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
  return std::optional<ObjectReader>(ObjectReader(value));
}

base::Result<const nlohmann::json*> ObjectReader::Array(std::string_view key) const {
  const nlohmann::json* value = Find(key);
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
  for (const auto& [key, member] : value_->get_ref<const nlohmann::json::object_t&>()) {
    bool isKnown = false;
    for (std::string_view name : known) isKnown = isKnown || name == key;
    if (!isKnown) return base::Errorf("json: unknown field %q", key);
  }
  return nullptr;
}

}  // namespace base::json
