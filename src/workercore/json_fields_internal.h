// Member readers and writers shared by the records' JSON forms: the reading rules of
// the contract (null reads as absent, integers refuse fractions, unknown members are
// ignored) and its "omitted when empty" writing rule.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base::json {
class ObjectReader;
class Writer;
}  // namespace base::json

namespace workercore::internal {

// Each reader leaves `out` unchanged when the member is absent or null and fails when
// it has the wrong type.
base::Error ReadString(const base::json::ObjectReader& reader, std::string_view key,
                       std::string& out);
base::Error ReadInt(const base::json::ObjectReader& reader, std::string_view key,
                    std::int64_t& out);
base::Error ReadBool(const base::json::ObjectReader& reader, std::string_view key, bool& out);
base::Error ReadStrings(const base::json::ObjectReader& reader, std::string_view key,
                        std::optional<std::vector<std::string>>& out);
base::Error ReadStrings(const base::json::ObjectReader& reader, std::string_view key,
                        std::vector<std::string>& out);
base::Error ReadStringMap(const base::json::ObjectReader& reader, std::string_view key,
                          std::optional<std::map<std::string, std::string>>& out);
// Calls `each` for every element of an array member (nothing when absent or null);
// fails when the member is not an array or `each` fails.
base::Error ReadEach(const base::json::ObjectReader& reader, std::string_view key,
                     const std::function<base::Error(const nlohmann::json&)>& each);
// Calls `each` for every member of an object member, in key order.
base::Error ReadEachMember(
    const base::json::ObjectReader& reader, std::string_view key,
    const std::function<base::Error(const std::string&, const nlohmann::json&)>& each);
// For an object member whose values are lists (model -> levels): calls `entry` once
// per key, then `each` for every element of its list; a null list is an empty one.
base::Error ReadEachListMember(
    const base::json::ObjectReader& reader, std::string_view key,
    const std::function<void(const std::string&)>& entry,
    const std::function<base::Error(const std::string&, const nlohmann::json&)>& each);

// "Omitted when empty" members: nothing is written for an empty text, false or zero.
void WriteStringOmitEmpty(base::json::Writer& writer, std::string_view key, std::string_view text);
void WriteBoolOmitEmpty(base::json::Writer& writer, std::string_view key, bool flag);
void WriteIntOmitEmpty(base::json::Writer& writer, std::string_view key, std::int64_t number);
// A list of texts; an absent list is written null.
void WriteStrings(base::json::Writer& writer, const std::vector<std::string>& texts);
void WriteStrings(base::json::Writer& writer, const std::optional<std::vector<std::string>>& texts);

}  // namespace workercore::internal
