/*
 * Checks an ownership manifest and produces its file text. validateOwnership stops at the first
 * rule that fails. encodeOwnershipManifest writes the keys by hand in ascending order and splices
 * each group's text in raw, so its output is valid JSON only when the groups have passed
 * validation.
 */
#include "store/ownership_manifest.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text/strings.h"
#include "store/validation.h"

namespace store {
namespace {

// A group counts only when its trimmed text starts with '{' and parses. "[1]" parses but is
// refused, and a blank string is refused before any parse.
bool isJSONObject(std::string_view group) {
  std::string_view trimmed = base::TrimSpace(group);
  if (trimmed.empty() || trimmed.front() != '{') return false;
  return static_cast<bool>(base::json::Parse(trimmed));
}

}  // namespace

base::Error validateOwnership(const OwnershipManifest& manifest) {
  if (manifest.SchemaVersion != kOwnershipSchemaVersion)
    return invalidStore("ownership_schema", "store: unsupported ownership schema version %d",
                        {manifest.SchemaVersion});
  if (manifest.WorkerPID < 1)
    return invalidStore("ownership_pid", "store: ownership worker PID must be positive");
  // This check comes before the loop because the loop dereferences Groups.
  if (!manifest.ShutdownErrors || !manifest.Groups)
    return invalidStore("ownership_arrays", "store: ownership arrays must be present");
  for (const std::string& group : *manifest.Groups)
    if (!isJSONObject(group))
      return invalidStore("ownership_group", "store: ownership group is not valid JSON");
  return nullptr;
}

std::string encodeOwnershipManifest(const OwnershipManifest& manifest) {
  base::json::Writer writer;
  writer.BeginObject().Key("groups").BeginArray();
  if (manifest.Groups)
    for (const std::string& group : *manifest.Groups) writer.Raw(base::TrimSpace(group));
  writer.EndArray();
  writer.Key("schema_version").Int(manifest.SchemaVersion);
  writer.Key("shutdown_complete").Bool(manifest.ShutdownComplete);
  // Copied into a present list, so the file never says null here.
  writer.Key("shutdown_errors")
      .Strings(manifest.ShutdownErrors.value_or(std::vector<std::string>{}));
  writer.Key("shutdown_requested").Bool(manifest.ShutdownRequested);
  writer.Key("worker_job_name").String(manifest.WorkerJobName);
  writer.Key("worker_pid").Int(manifest.WorkerPID);
  writer.Key("worker_pid_start_time").String(manifest.WorkerPIDStartTime);
  writer.EndObject();
  // The writer's compact bytes are reformatted with indentation as the last step.
  return base::json::Indent(writer.Bytes());
}

}  // namespace store
