// The account configuration, "config.json" in the folder QUORBEL_HOME names: where a
// managed worker takes its account token, and where every renewed token is written
// before the worker uses it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace cmd {

struct runtimeAccountConfig {
  std::string Path{};   // QUORBEL_HOME, "/", "config.json".
  std::string Text{};   // The file as read: one JSON object.
  std::string Token{};  // Its "token" when that is a JSON text; else empty.
};

// Reads the configuration. Fails with "QUORBEL_HOME is required for managed account
// authorization", "read runtime config: %w" or "runtime config is invalid" (not one
// JSON object).
base::Result<runtimeAccountConfig> readRuntimeAccountConfig();

// The managed worker's account token. The configuration's failures unchanged; a
// token that is missing, not a text or blank fails with workerapp::ErrWorkerAuthenticationFailed
// wrapped as "%w: managed account authorization is missing".
base::Result<std::string> managedAccountToken();

// Sets "token" in the file that config.json resolves to (a symbolic link stays a
// link), keeping every other member's value as its text stood, members in ascending
// byte order, two-blank indentation, final newline, mode 0600, replaced atomically.
// Fails with readRuntimeAccountConfig's failures, "resolve runtime config: %w" or
// "persist runtime token: %w"; a file its readers would refuse as over 1 MiB is not
// written, and the failure wraps workerhttp::ErrReplacementTokenRefused. Takes no lock: each call
// reads the file afresh, so the last writer wins. Safe from any thread.
base::Error persistRuntimeToken(const std::string& token);

}  // namespace cmd
