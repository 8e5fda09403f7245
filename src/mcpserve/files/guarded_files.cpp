/*
 * Reads files through readSafeFile, capped at kGuardedFileLimit, and checks that each holds its
 * kind: UTF-8 text, TOML, or a JSON object. Only then do the writers replace a file through
 * safeWriteFile with mode 0600. A missing file counts as an empty file of its kind.
 */
#include "mcpserve/files/guarded_files.h"

#include <toml++/toml.h>
#include <nlohmann/json.hpp>

#include "base/json/codec.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/text/strings.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_write.h"

namespace mcpserve {
namespace {

constexpr mode_t kFileMode = 0600;

// TODO: base's UTF-8 check once it is on main.
bool validUTF8(std::string_view text) { return base::DropInvalidUTF8(text).size() == text.size(); }

base::Error invalidText(std::string_view path) {
  return base::Errorf("parse text artifact %s: invalid UTF-8", path);
}

// The file's bytes, nullopt when it is missing; a failed check comes unchanged, a failed
// read as "read <what> <path>: <cause>".
base::Result<std::optional<std::string>> readGuarded(std::string_view path, std::string_view what) {
  TRY(validateSafeReadTarget(path));
  auto bytes = readSafeFile(path, kGuardedFileLimit);
  if (!bytes) return base::Fail(base::Errorf("read %s %s: %w", what, path, bytes.error()));
  return std::move(*bytes);
}

std::string tomlFailureText(const toml::parse_error& err) {
  const toml::source_position& at = err.source().begin;
  return base::Sprintf("%s (line %d, column %d)", err.description(), at.line, at.column);
}

}  // namespace

base::Error validateExistingText(std::string_view path) {
  auto bytes = TRY(readGuarded(path, "text artifact"));
  if (bytes && !validUTF8(*bytes)) return invalidText(path);
  return nullptr;
}

base::Result<std::string> readTOMLForWrite(std::string_view path) {
  auto bytes = TRY(readGuarded(path, "TOML config"));
  // A missing file is empty text and needs no parse.
  if (!bytes) return std::string();
  try {
    // Only checked: the caller edits the text, not the table.
    [[maybe_unused]] toml::table table = toml::parse(*bytes);
  } catch (const toml::parse_error& err) {
    return base::Fail(base::Errorf("parse TOML config %s: %s", path, tomlFailureText(err)));
  }
  return std::move(*bytes);
}

base::Result<nlohmann::json> readJSONObject(std::string_view path) {
  auto bytes = TRY(readGuarded(path, "JSON config"));
  if (!bytes) return nlohmann::json::object();
  auto value = base::json::Parse(*bytes);
  if (!value) return base::Fail(base::Errorf("parse JSON config %s: %s", path, value.error()));
  // Null gets its own message; every other non-object is reported through WrongType, which names
  // what was found.
  if (value->is_null())
    return base::Fail(base::Errorf("parse JSON config %s: root must be an object", path));
  if (!value->is_object())
    return base::Fail(
        base::Errorf("parse JSON config %s: %s", path, base::json::WrongType("an object", *value)));
  return std::move(*value);
}

base::Error writeJSONFile(std::string_view path, const nlohmann::json& value) {
  // Encoding comes first; then the existing file must be missing or read as a JSON object, or its
  // failure is returned and the file is left untouched.
  std::string encoded = base::json::Indent(base::json::Encode(value));
  TRY(readJSONObject(path));
  return safeWriteFile(path, encoded, kFileMode);
}

base::Error writeTextFile(std::string_view path, std::string_view text) {
  // Both the bytes already on disk and the new text must be valid UTF-8 before anything is
  // written.
  TRY(validateExistingText(path));
  if (!validUTF8(text)) return invalidText(path);
  return safeWriteFile(path, text, kFileMode);
}

}  // namespace mcpserve
