#include "fw/atomicio/atomicio.h"

#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/sprintf.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "fw/atomicio/operations.h"

namespace atomicio {
namespace {

// Removes a temporary file after a failure. A removal failure other than the
// file's absence replaces the original failure: it leaves a stray file behind.
base::Error cleanUp(const std::string& temp, base::Error failure) {
  base::Error removeErr = Ops().Remove(temp);
  if (removeErr && !base::IsErrno(removeErr, ENOENT)) return removeErr;
  return failure;
}

// Closes the temporary file after a failed step; a close failure replaces it.
base::Error closeAndCleanUp(TempFile& temp, base::Error failure) {
  if (base::Error closeErr = temp.Close()) failure = closeErr;
  return cleanUp(temp.Name(), failure);
}

}  // namespace

base::Error WriteFile(const std::string& path, std::string_view data, mode_t perm) {
  const std::string dir = base::DirPath(path);
  const std::string pattern = "." + base::BasePath(path) + ".tmp-";
  std::unique_ptr<TempFile> temp = TRY(Ops().CreateTemp(dir, pattern));
  if (base::Error err = temp->Write(data)) return closeAndCleanUp(*temp, err);
  if (base::Error err = temp->Sync()) return closeAndCleanUp(*temp, err);
  if (base::Error err = temp->Chmod(perm)) return closeAndCleanUp(*temp, err);
  if (base::Error err = temp->Close()) return cleanUp(temp->Name(), err);
  if (base::Error err = Ops().Rename(temp->Name(), path)) return cleanUp(temp->Name(), err);
  return Ops().SyncDirectory(dir);
}

base::Error WriteJSON(const std::string& path, std::string_view compactJSON, mode_t perm) {
  // Indent trusts its input's grammar; a broken record must not reach the disk.
  if (auto parsed = base::json::Parse(compactJSON); !parsed)
    return base::Errorf("marshal json: %w", parsed.error());
  return WriteFile(path, base::json::Indent(compactJSON), perm);
}

base::Error WriteJSONValue(const std::string& path, const nlohmann::json& value, mode_t perm) {
  return WriteFile(path, base::json::Indent(base::json::Encode(value)), perm);
}

PublishResult ExclusivePublish(const std::string& source, const std::string& destination) {
  PublishResult result;
  if (base::Error err = Ops().Link(source, destination)) {
    if (!base::IsErrno(err, EEXIST)) result.Err = err;
  } else {
    result.Published = true;
    result.Err = Ops().SyncDirectory(base::DirPath(destination));
  }
  base::Error removeErr = Ops().Remove(source);
  if (removeErr && !base::IsErrno(removeErr, ENOENT)) result.Err = removeErr;
  return result;
}

}  // namespace atomicio
