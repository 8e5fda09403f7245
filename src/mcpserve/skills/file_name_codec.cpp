/*
 * Writes a file name as a plain JSON string when its bytes are valid UTF-8, and otherwise as an
 * object whose one member holds the name's standard base64. Read accepts either form and gives
 * back the same bytes.
 */
#include "mcpserve/skills/file_name_codec.h"

#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/text/base64.h"
#include "base/text/strings.h"

namespace mcpserve {
namespace {

constexpr const char* kBytesKey = "base64";

// The text is valid exactly when dropping invalid sequences removes nothing. A name with one stray
// non-UTF-8 byte comes back shorter, so it goes the base64 way.
bool validUTF8(std::string_view text) { return base::DropInvalidUTF8(text).size() == text.size(); }

}  // namespace

void FileNameCodec::Write(base::json::Writer& writer, const std::string& name) const {
  if (validUTF8(name)) {
    writer.String(name);
    return;
  }
  writer.BeginObject();
  writer.Key(kBytesKey).String(base::Base64Encode(name, base::Base64Variant::Standard));
  writer.EndObject();
}

base::Error FileNameCodec::Read(const nlohmann::json& value, std::string& out) const {
  if (value.is_string()) {
    out = value.get<std::string>();
    return nullptr;
  }
  // Anything other than those two forms is refused before decoding, including an object whose
  // base64 member is missing or is not text.
  if (!value.is_object() || !value.contains(kBytesKey) || !value.at(kBytesKey).is_string())
    return base::json::WrongType("a string or an object with base64 bytes", value);
  auto decoded =
      base::Base64Decode(value.at(kBytesKey).get<std::string>(), base::Base64Variant::Standard);
  if (!decoded) return base::Errorf("member %q: %w", kBytesKey, decoded.error());
  out = std::move(*decoded);
  return nullptr;
}

}  // namespace mcpserve
