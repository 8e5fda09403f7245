#include "workerhttp/request/attachment_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/sprintf.h"
#include "base/system/fd.h"
#include "base/system/os_error.h"
#include "workerhttp/request/request.h"

namespace workerhttp {
namespace {

bool isFileIDByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// "^[A-Za-z0-9_-]+$": no separator, dot or escape can reach the request path.
bool isValidFileID(std::string_view fileID) {
  if (fileID.empty()) return false;
  for (char c : fileID)
    if (!isFileIDByte(c)) return false;
  return true;
}

// A fresh file: whatever sat at the path before (a file with other permissions, a
// link to somewhere else, a hard link shared with another file) is unlinked rather
// than written through.
base::Result<base::UniqueFd> createPartFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::PathError("remove", path, errno));
  base::UniqueFd fd =
      TRY(base::OpenNoFollow(path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, S_IRUSR | S_IWUSR));
  // The creation mask may have taken bits away from 0600.
  if (::fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0)
    return base::Fail(base::PathError("chmod", path, errno));
  return fd;
}

base::Error fetchInto(const RequestCore& core, const base::Context& ctx, std::string_view fileID,
                      base::UniqueFd& part) {
  std::string path = "/me/files/" + std::string(fileID) + "/content";
  int fd = part.Get();
  rawResponse raw{.writer = [fd](std::string_view chunk) { return base::WriteAll(fd, chunk); },
                  .limit = kAttachmentLimit};
  base::Error err = core.request(ctx, BackendCall{.Method = "GET", .Path = path, .Reply = raw});
  base::Error closed = part.Close();
  if (err) return err;
  if (closed) return base::Errorf("write attachment file: %w", closed);
  return nullptr;
}

}  // namespace

base::Error DownloadAttachment(const RequestCore& core, const base::Context& ctx,
                               std::string_view fileID, const std::filesystem::path& dest) {
  if (!isValidFileID(fileID)) return base::Errorf("invalid attachment file id %q", fileID);
  std::string partPath = dest.string() + ".part";
  base::Result<base::UniqueFd> part = createPartFile(partPath);
  if (!part) return base::Errorf("create attachment file: %w", part.error());

  if (base::Error err = fetchInto(core, ctx, fileID, *part)) {
    ::unlink(partPath.c_str());
    return err;
  }
  if (::rename(partPath.c_str(), dest.c_str()) != 0) {
    base::Error err = base::PathError("rename", partPath, errno);
    ::unlink(partPath.c_str());
    return base::Errorf("save attachment file: %w", err);
  }
  return nullptr;
}

}  // namespace workerhttp
