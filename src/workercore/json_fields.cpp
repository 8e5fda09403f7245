/*
 * Helpers for hand-written JSON codecs. The Read functions copy a present member into the
 * destination, leave it unchanged when the reader gives no value, and return the reader's failure
 * otherwise. The Each variants walk an array or an object's members through a callback and wrap
 * its failure with the key. The Write functions leave out an empty, false or zero value, or write
 * a string list as an array or as null.
 */
#include "workercore/json_fields_internal.h"

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"

namespace workercore::internal {

base::Error ReadString(const base::json::ObjectReader& reader, std::string_view key,
                       std::string& out) {
  // TRY returns the reader's failure at once; an empty optional leaves out as it was, keeping for
  // example a default.
  std::optional<std::string> text = TRY(reader.String(key));
  if (text) out = std::move(*text);
  return nullptr;
}

base::Error ReadInt(const base::json::ObjectReader& reader, std::string_view key,
                    std::int64_t& out) {
  std::optional<std::int64_t> number = TRY(reader.Int(key));
  if (number) out = *number;
  return nullptr;
}

base::Error ReadBool(const base::json::ObjectReader& reader, std::string_view key, bool& out) {
  std::optional<bool> flag = TRY(reader.Bool(key));
  if (flag) out = *flag;
  return nullptr;
}

// This overload tells an absent member (out left as it was) from a present empty list (an empty
// vector), which the next overload cannot.
base::Error ReadStrings(const base::json::ObjectReader& reader, std::string_view key,
                        std::optional<std::vector<std::string>>& out) {
  std::optional<std::vector<std::string>> texts = TRY(reader.Strings(key));
  if (texts) out = std::move(texts);
  return nullptr;
}

base::Error ReadStrings(const base::json::ObjectReader& reader, std::string_view key,
                        std::vector<std::string>& out) {
  std::optional<std::vector<std::string>> texts = TRY(reader.Strings(key));
  if (texts) out = std::move(*texts);
  return nullptr;
}

base::Error ReadStringMap(const base::json::ObjectReader& reader, std::string_view key,
                          std::optional<std::map<std::string, std::string>>& out) {
  // A missing member succeeds and leaves out unchanged; a present object always replaces out, even
  // with no entries, giving an empty map.
  std::optional<base::json::ObjectReader> object = TRY(reader.Object(key));
  if (!object) return nullptr;
  std::map<std::string, std::string> texts;
  for (const auto& [name, value] : object->value().items()) {
    if (value.is_null()) {  // A null entry is kept as an empty text, not dropped.
      texts[name];
      continue;
    }
    // The map is built locally, so a non-string entry fails, with a message such as field
    // "tool_homes": key "x", and leaves out as it was.
    texts[name] = TRY(base::json::ReadString(value, base::Sprintf("field %q: key %q", key, name)));
  }
  out = std::move(texts);
  return nullptr;
}

base::Error ReadEach(const base::json::ObjectReader& reader, std::string_view key,
                     const std::function<base::Error(const nlohmann::json&)>& each) {
  const nlohmann::json* array = TRY(reader.Array(key));
  if (array == nullptr) return nullptr;
  for (const nlohmann::json& element : *array) {
    // Stops at the first failing element; elements before it were already handled, so a caller
    // collecting them sees a partial result.
    if (base::Error err = each(element)) return base::Errorf("json: field %q: %w", key, err);
  }
  return nullptr;
}

base::Error ReadEachMember(
    const base::json::ObjectReader& reader, std::string_view key,
    const std::function<base::Error(const std::string&, const nlohmann::json&)>& each) {
  std::optional<base::json::ObjectReader> object = TRY(reader.Object(key));
  if (!object) return nullptr;
  for (const auto& [name, value] : object->value().items()) {
    if (base::Error err = each(name, value))
      return base::Errorf("json: field %q: key %q: %w", key, name, err);
  }
  return nullptr;
}

base::Error ReadEachListMember(
    const base::json::ObjectReader& reader, std::string_view key,
    const std::function<void(const std::string&)>& entry,
    const std::function<base::Error(const std::string&, const nlohmann::json&)>& each) {
  return ReadEachMember(reader, key,
                        [&](const std::string& name, const nlohmann::json& list) -> base::Error {
                          // entry runs for each member before its list is checked, so a null or
                          // empty list still registers the name; a non-array fails and
                          // ReadEachMember adds the field and key to the message.
                          entry(name);
                          if (list.is_null()) return nullptr;
                          if (!list.is_array()) return base::New("json: expected an array");
                          // TRY returns the first element's failure, skipping the rest of that
                          // list and all later members.
                          for (const nlohmann::json& element : list) TRY(each(name, element));
                          return nullptr;
                        });
}

// The key is written only for non-empty text, so an empty string and an absent member decode the
// same.
void WriteStringOmitEmpty(base::json::Writer& writer, std::string_view key, std::string_view text) {
  if (!text.empty()) writer.Key(key).String(text);
}

void WriteBoolOmitEmpty(base::json::Writer& writer, std::string_view key, bool flag) {
  if (flag) writer.Key(key).Bool(true);
}

void WriteIntOmitEmpty(base::json::Writer& writer, std::string_view key, std::int64_t number) {
  if (number != 0) writer.Key(key).Int(number);
}

void WriteStrings(base::json::Writer& writer, const std::vector<std::string>& texts) {
  writer.BeginArray();
  for (const std::string& text : texts) writer.String(text);
  writer.EndArray();
}

void WriteStrings(base::json::Writer& writer,
                  const std::optional<std::vector<std::string>>& texts) {
  // A missing list is written as null rather than left out, so the key is always present; an empty
  // list gives [].
  if (!texts) {
    writer.Null();
    return;
  }
  WriteStrings(writer, *texts);
}

}  // namespace workercore::internal
