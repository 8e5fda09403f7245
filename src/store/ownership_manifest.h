// The native-ownership manifest as the store writes it: the record, its validation
// and its file bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace store {

// What the worker hands the store. Absent lists (nullopt) fail validation; empty ones
// are written as [].
struct OwnershipManifest {
  int SchemaVersion = 0;
  int WorkerPID = 0;
  std::string WorkerPIDStartTime{};
  std::string WorkerJobName{};
  bool ShutdownRequested = false;
  bool ShutdownComplete = false;
  std::optional<std::vector<std::string>> ShutdownErrors{};
  // One already-encoded JSON object per owned process group, written as it is.
  std::optional<std::vector<std::string>> Groups{};
  bool operator==(const OwnershipManifest&) const = default;
};

// The manifest's schema version.
inline constexpr int kOwnershipSchemaVersion = 2;

// Refuses a schema version other than 2 ("ownership_schema"), a worker pid below 1
// ("ownership_pid"), an absent error or group list ("ownership_arrays") and a group
// that is blank, not valid JSON or not an object ("ownership_group"). Each failure is
// recognisable by its code's value (store::validationCode).
base::Error validateOwnership(const OwnershipManifest& manifest);

// The file bytes of a validated manifest: its members in ascending key order
// ("groups", "schema_version", "shutdown_complete", "shutdown_errors",
// "shutdown_requested", "worker_job_name", "worker_pid", "worker_pid_start_time"),
// indented by two blanks, with a final newline.
std::string encodeOwnershipManifest(const OwnershipManifest& manifest);

}  // namespace store
