/*
 * Reads the owner-private polling state files as JSON and prepares the folder that holds them.
 * readPrivateJSON passes the size limit and the not-private error to readPrivateStateFile, renames
 * its read-limit failure, parses the text and then wipes it. makePrivateFolder builds the folder
 * chain through the recursive makeFolder, then sets the folder's own mode in a separate step.
 */
#include "workerhttp/identity/polling_state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <sodium.h>
#include <nlohmann/json.hpp>

#include "base/json/reader.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "workerhttp/journal/private_state_file.h"

namespace workerhttp {

const base::Error ErrPollingStateNotPrivate =
    base::Sentinel("polling state must be an owner-private regular file");
const base::Error ErrPollingStateTooLarge = base::Sentinel("polling state file is too large");

namespace {

// Tries mkdir first and walks up to the parents only when that fails with ENOENT; an existing
// directory counts as success, while an existing non-directory returns the EEXIST error.
base::Error makeFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return nullptr;
  int err = errno;
  struct stat info {};
  if (err == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return nullptr;
  if (err != ENOENT) return base::PathError("mkdir", dir, err);
  std::string parent = base::DirPath(dir);
  // When the parent path equals dir there is nothing higher to create, which ends the recursion.
  if (parent == dir) return base::PathError("mkdir", dir, err);
  TRY(makeFolder(parent));
  // Retried once the parents exist; a failure reports this second attempt's errno.
  if (::mkdir(dir.c_str(), 0700) == 0) return nullptr;
  err = errno;
  // Another process may have made it meanwhile.
  if (err == EEXIST && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return nullptr;
  return base::PathError("mkdir", dir, err);
}

}  // namespace

base::Result<nlohmann::json> readPrivateJSON(const std::string& path) {
  auto read = readPrivateStateFile(path, static_cast<std::size_t>(kMaxPollingStateBytes),
                                   ErrPollingStateNotPrivate);
  // Only the read-limit failure is renamed; every other failure passes through the TRY below
  // unchanged.
  if (!read && base::Is(read.error(), base::ErrReadLimit))
    return base::Fail(ErrPollingStateTooLarge);
  std::optional<std::string> content = TRY(std::move(read));
  // An empty optional from the reader becomes an ENOENT path error, so callers can test not-found
  // with base::IsErrno.
  if (!content) return base::Fail(base::PathError("lstat", path, ENOENT));
  std::string& data = *content;
  auto value = base::json::Parse(data);
  // The identity file holds a private key: leave no copy of the text behind.
  sodium_memzero(data.data(), data.size());
  return value;
}

privateFolderError makePrivateFolder(const std::string& dir) {
  privateFolderError result;
  result.Create = makeFolder(base::CleanPath(dir));
  if (result.Create) return result;
  // Runs only after creation succeeded, including for a folder that already existed, so older
  // looser bits are narrowed too; its failure goes to Secure, never Create.
  if (::chmod(dir.c_str(), 0700) != 0) result.Secure = base::PathError("chmod", dir, errno);
  return result;
}

}  // namespace workerhttp
