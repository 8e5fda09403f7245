// The default codecs' reading of scalar values.
#include "base/json/codec.h"

#include "base/sprintf.h"

namespace base::json {
namespace {

// Shows the rejected value through Encode beside the target type's name.
base::Error notRepresentable(std::string_view type, const nlohmann::json& value) {
  return base::Errorf("cannot read number %s as %s", Encode(value), type);
}

}  // namespace

base::Error WrongType(std::string_view want, const nlohmann::json& value) {
  // type_name is nlohmann's kind word, such as "number" or "string".
  return base::Errorf("want %s, got %s", want, value.type_name());
}

namespace internal {

// Numbers written with a fraction or an exponent parse as floats and are refused
// here even when whole ("1.0", "1e2"), as Go's decoder refuses them for integers.
base::Error ReadSigned(const nlohmann::json& value, std::int64_t min, std::int64_t max,
                       std::int64_t& out) {
  if (!value.is_number()) return WrongType("a number", value);
  // Only a maximum of INT64_MAX is named "int64"; an int8 codec, with max 127, reports "an
  // integer".
  std::string_view type = max == std::numeric_limits<std::int64_t>::max() ? "int64" : "an integer";
  // Non-negative integers parse as unsigned; comparing in uint64 keeps one above INT64_MAX, such
  // as 2^63, from wrapping negative before the check.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(max))
      return notRepresentable(type, value);
    // The check above bounds the value by max, so the signed read is exact.
    out = value.get<std::int64_t>();
    return nullptr;
  }
  if (!value.is_number_integer()) return notRepresentable(type, value);
  std::int64_t number = value.get<std::int64_t>();
  // An int8 given -200 fails here, below min -128.
  if (number < min || number > max) return notRepresentable(type, value);
  out = number;
  return nullptr;
}

base::Error ReadUnsigned(const nlohmann::json& value, std::uint64_t max, std::uint64_t& out) {
  if (!value.is_number()) return WrongType("a number", value);
  std::string_view type =
      max == std::numeric_limits<std::uint64_t>::max() ? "uint64" : "an unsigned integer";
  // Negatives and floats are not stored unsigned, so -1 for a uint8 fails as not representable
  // rather than as a wrong type.
  if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
    return notRepresentable(type, value);
  out = value.get<std::uint64_t>();
  return nullptr;
}

}  // namespace internal

base::Error Codec<std::string>::Read(const nlohmann::json& value, std::string& out) const {
  if (!value.is_string()) return WrongType("a string", value);
  out = value.get<std::string>();
  return nullptr;
}

base::Error Codec<bool>::Read(const nlohmann::json& value, bool& out) const {
  if (!value.is_boolean()) return WrongType("a boolean", value);
  out = value.get<bool>();
  return nullptr;
}

base::Error Codec<double>::Read(const nlohmann::json& value, double& out) const {
  if (!value.is_number()) return WrongType("a number", value);
  // Integer kinds convert here as well as floats.
  out = value.get<double>();
  return nullptr;
}

}  // namespace base::json
