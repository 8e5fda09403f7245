// How one C++ value maps to one JSON value: the codecs a record's declared JSON form
// (base/json/record.h) uses for its members. A codec for T is any type with
//   void Write(base::json::Writer& writer, const T& value) const;
//   base::Error Read(const nlohmann::json& value, T& out) const;
// Read is never given null (the caller reads null as absent) and fails with a text
// that says only what is wrong with this value ("want a string, got number"); the
// caller adds where it was. Included by source files only: it needs the full
// nlohmann header.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json/writer.h"
#include "base/result.h"
#include "base/sprintf.h"

namespace base::json {

// The default codec of T, chosen by a member's type; defined below for texts, bools,
// integers, doubles, DOM values, optionals, lists, maps keyed by text and records.
template <class T>
struct Codec;

// "want <want>, got <JSON type>": the failure of a codec given the wrong kind of value.
base::Error WrongType(std::string_view want, const nlohmann::json& value);

namespace internal {
// Whole numbers only, written without fraction or exponent, within [min, max].
base::Error ReadSigned(const nlohmann::json& value, std::int64_t min, std::int64_t max,
                       std::int64_t& out);
base::Error ReadUnsigned(const nlohmann::json& value, std::uint64_t max, std::uint64_t& out);
}  // namespace internal

template <>
struct Codec<std::string> {
  void Write(Writer& writer, const std::string& text) const { writer.String(text); }
  base::Error Read(const nlohmann::json& value, std::string& out) const;
};

template <>
struct Codec<bool> {
  void Write(Writer& writer, bool flag) const { writer.Bool(flag); }
  base::Error Read(const nlohmann::json& value, bool& out) const;
};

// Any number; integers written as such read exactly as far as a double holds them.
template <>
struct Codec<double> {
  void Write(Writer& writer, double number) const { writer.Double(number); }
  base::Error Read(const nlohmann::json& value, double& out) const;
};

// Any value, kept as parsed; written with object keys in ascending byte order.
template <>
struct Codec<nlohmann::json> {
  void Write(Writer& writer, const nlohmann::json& value) const { writer.Value(value); }
  base::Error Read(const nlohmann::json& value, nlohmann::json& out) const {
    out = value;
    return nullptr;
  }
};

// Integers refuse fractions and exponent forms (1.0, 1e2) and values out of range.
template <std::signed_integral T>
struct Codec<T> {
  void Write(Writer& writer, T number) const { writer.Int(number); }
  base::Error Read(const nlohmann::json& value, T& out) const {
    std::int64_t number = 0;
    TRY(internal::ReadSigned(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                             number));
    out = static_cast<T>(number);
    return nullptr;
  }
};

template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) struct Codec<T> {
  void Write(Writer& writer, T number) const { writer.Uint(number); }
  base::Error Read(const nlohmann::json& value, T& out) const {
    std::uint64_t number = 0;
    TRY(internal::ReadUnsigned(value, std::numeric_limits<T>::max(), number));
    out = static_cast<T>(number);
    return nullptr;
  }
};

// Absent is written null; null reads as absent.
template <class T>
struct Codec<std::optional<T>> {
  void Write(Writer& writer, const std::optional<T>& value) const {
    if (!value) {
      writer.Null();
      return;
    }
    Codec<T>().Write(writer, *value);
  }
  base::Error Read(const nlohmann::json& value, std::optional<T>& out) const {
    out.emplace();
    return Codec<T>().Read(value, *out);
  }
};

// An array; a null element reads as T's zero value, as Go's decoder reads it.
template <class T>
struct Codec<std::vector<T>> {
  void Write(Writer& writer, const std::vector<T>& list) const {
    writer.BeginArray();
    for (const T& element : list) Codec<T>().Write(writer, element);
    writer.EndArray();
  }
  base::Error Read(const nlohmann::json& value, std::vector<T>& out) const {
    if (!value.is_array()) return WrongType("an array", value);
    std::vector<T> list(value.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (value[i].is_null()) continue;
      if (base::Error err = Codec<T>().Read(value[i], list[i]))
        return base::Errorf("element %d: %w", i, err);
    }
    out = std::move(list);
    return nullptr;
  }
};

// An object, written with its keys in ascending byte order (std::map's order); a
// null value reads as T's zero value under its key.
template <class T>
struct Codec<std::map<std::string, T>> {
  void Write(Writer& writer, const std::map<std::string, T>& map) const {
    writer.BeginObject();
    for (const auto& [key, element] : map) Codec<T>().Write(writer.Key(key), element);
    writer.EndObject();
  }
  base::Error Read(const nlohmann::json& value, std::map<std::string, T>& out) const {
    if (!value.is_object()) return WrongType("an object", value);
    std::map<std::string, T> map;
    for (const auto& [key, element] : value.items()) {
      T& slot = map[key];
      if (element.is_null()) continue;
      if (base::Error err = Codec<T>().Read(element, slot))
        return base::Errorf("key %q: %w", key, err);
    }
    out = std::move(map);
    return nullptr;
  }
};

// A record that offers its own JSON form as
//   void WriteJSON(base::json::Writer&) const;
//   static base::Result<T> FromJSON(const nlohmann::json&);
// (usually both one line over its declared form).
template <class T>
concept RecordWithJSON = requires(const T& record, Writer& writer, const nlohmann::json& value) {
  record.WriteJSON(writer);
  { T::FromJSON(value) } -> std::same_as<base::Result<T>>;
};

template <RecordWithJSON T>
struct Codec<T> {
  void Write(Writer& writer, const T& record) const { record.WriteJSON(writer); }
  base::Error Read(const nlohmann::json& value, T& out) const {
    out = TRY(T::FromJSON(value));
    return nullptr;
  }
};

// Whether a member counts as empty for OmitEmpty: "", false, 0, an absent optional, an
// empty list, map or object, and a null DOM value.
template <class T>
bool IsEmpty(const T& value) {
  if constexpr (std::same_as<T, bool>)
    return !value;
  else if constexpr (std::is_arithmetic_v<T>)
    return value == 0;
  else if constexpr (requires { value.has_value(); })
    return !value.has_value();
  else
    return value.empty();
}

}  // namespace base::json
