/*
 * Decides which polling identity file to use. An existing file is kept as it is; otherwise the
 * Manager's state.json in the same folder says whether to start fresh or first copy the deployed
 * runtime's identity over. Both paths come from workerStatePath with the same state key. They
 * differ only in the runtime scope: empty for this process's file, the active runtime's id for the
 * deployed one.
 */
#include "cmd/quorbel-worker-next/config/polling_identity_path.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "cmd/quorbel-worker-next/config/environment.h"
#include "cmd/quorbel-worker-next/config/small_file.h"
#include "cmd/quorbel-worker-next/config/state_paths.h"
#include "workerhttp/identity/polling_identity.h"

namespace cmd {
namespace {

namespace json = base::json;

constexpr auto kManagerIdentitySourceJSON =
    json::Object<ManagerIdentitySource>()
        .Field("worker_key", &ManagerIdentitySource::WorkerKey)
        .Field("active_runtime_id", &ManagerIdentitySource::ActiveRuntimeID)
        .Field("active_worker_id", &ManagerIdentitySource::ActiveWorkerID);

// True when the path names something (a link is not followed); false when absent.
base::Result<bool> exists(const std::string& path) {
  struct stat info {};
  // lstat is used rather than stat, so a dangling link counts as present.
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::PathError("lstat", path, errno));
}

base::Result<ManagerIdentitySource> decodeSource(const std::string& text) {
  nlohmann::json value = TRY(json::Parse(text));
  return kManagerIdentitySourceJSON.Decode(value);
}

}  // namespace

base::Result<std::string> pollingIdentityPath(std::string_view stateKey,
                                              std::string_view runtimeID) {
  std::string target = workerStatePath(stateKey, "", "poll-identity");
  if (target.empty()) return target;
  // An identity already in place is never replaced, whatever state.json says.
  if (TRY(exists(target))) return target;
  const bool candidate = exactEnv("QUORBEL_WORKER_MODE") == "candidate";
  // state.json is read from the folder that holds the target, which is the state directory.
  auto text = readSmallFile(base::JoinPath({base::DirPath(target), "state.json"}));
  if (!text) {
    if (base::IsErrno(text.error(), ENOENT) && !candidate) return target;
    return base::Fail(base::Errorf("read Manager identity source: %w", text.error()));
  }
  auto source = decodeSource(*text);
  // An undecodable state.json fails with the same scope message as a mismatched key. The key is
  // compared with stateKey trimmed and with the file's value as written.
  if (!source || source->WorkerKey != base::TrimSpace(stateKey))
    return base::Fail(base::New("Manager identity source does not match Worker scope"));
  if (source->ActiveRuntimeID.empty()) {
    if (candidate || !source->ActiveWorkerID.empty())
      return base::Fail(base::New("deployed polling identity source is missing"));
    return target;
  }
  std::string deployed = workerStatePath(stateKey, source->ActiveRuntimeID, "poll-identity");
  // A deployed file that cannot be inspected is left to the migration to report.
  auto deployedExists = exists(deployed);
  // False when lstat failed, so a deployed file that cannot be inspected goes on to the migration
  // instead of being treated as absent.
  bool deployedMissing = deployedExists && !*deployedExists;
  // Skipped only when all four conditions hold. For example, a restart of the active runtime
  // itself, before any worker registered, starts fresh.
  if (deployedMissing && source->ActiveWorkerID.empty() && source->ActiveRuntimeID == runtimeID &&
      !candidate)
    return target;
  if (base::Error err = workerhttp::MigratePollingIdentity(target, deployed))
    return base::Fail(err);
  return target;
}

}  // namespace cmd
