/*
 * Keeps the list of changes a synchronisation is about to make, as one JSON record per line in an
 * append-only file that a restore later reads back. Create makes the file, and the Will* methods
 * each build a record and pass it to append. Append writes and flushes each line before the caller
 * makes the change. readWorkspaceSyncWrites decodes the lines in the order they were written.
 */
#include "mcpserve/skills/workspace_sync_writes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/sprintf.h"
#include "base/system/hash.h"
#include "base/system/os_error.h"
#include "mcpserve/files/folder_walk.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_write.h"
#include "mcpserve/skills/file_name_codec.h"

namespace mcpserve {
namespace {

// One record's JSON form: the path goes through FileNameCodec, and zero or empty optional fields
// are left out, so a plain "removed" record holds only path and kind.
constexpr auto kWriteJSON = base::json::Object<workspaceSyncWrite>()
                                .Field("path", &workspaceSyncWrite::Path, FileNameCodec{})
                                .Field("kind", &workspaceSyncWrite::Kind)
                                .OmitEmpty("mode", &workspaceSyncWrite::Mode)
                                .OmitEmpty("size", &workspaceSyncWrite::Size)
                                .OmitEmpty("sha256", &workspaceSyncWrite::SHA256)
                                .OmitEmpty("device", &workspaceSyncWrite::Device)
                                .OmitEmpty("inode", &workspaceSyncWrite::Inode)
                                .OmitEmpty("birth", &workspaceSyncWrite::Birth);

}  // namespace

bool isAtOrBelow(std::string_view path, std::string_view top) {
  // With top "/", the check below would need the prefix "//", so any absolute path counts instead.
  if (top == "/") return path.starts_with('/');
  // The separator check keeps a shared prefix from matching: "/a/bc" is not below "/a/b", but
  // "/a/b/c" and "/a/b" are.
  return path == top ||
         (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/');
}

// The device, inode and birth time let a later restore tell this very folder from one made at the
// same path afterwards.
workspaceSyncWrite workspaceSyncWrite::identifiedFolder(const std::string& path,
                                                        const MadeFolder& made) {
  return {.Path = path,
          .Kind = "folder",
          .Mode = made.Mode,
          .Device = made.Device,
          .Inode = made.Inode,
          .Birth = made.BirthNanoseconds};
}

// Inverse of identifiedFolder, rebuilding the identity from a decoded record.
MadeFolder workspaceSyncWrite::madeFolder() const {
  return {.Device = Device, .Inode = Inode, .Mode = Mode, .BirthNanoseconds = Birth};
}

void workspaceSyncWrite::WriteJSON(base::json::Writer& writer) const {
  kWriteJSON.Write(writer, *this);
}

base::Result<workspaceSyncWrite> workspaceSyncWrite::FromJSON(const nlohmann::json& value) {
  return kWriteJSON.Decode(value);
}

base::Result<workspaceSyncWriteList> workspaceSyncWriteList::Create(const SafeFolder& folder,
                                                                    const std::string& name) {
  std::string path = childPath(folder.path, name);
  // O_EXCL refuses an existing file and O_NOFOLLOW a link, so the list is always new; O_APPEND
  // keeps each line at the end.
  base::UniqueFd fd(::openat(folder.fd.Get(), name.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
  if (!fd) return base::Fail(base::PathError("open", path, errno));
  // The folder is held by a path walk (O_PATH), which cannot be flushed: it is opened anew.
  base::UniqueFd held(::openat(folder.fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Flushing the folder makes the new file's name durable before any change is recorded in it.
  if (!held || ::fsync(held.Get()) != 0)
    return base::Fail(base::PathError("sync", folder.path, errno));
  return workspaceSyncWriteList(std::move(fd), std::move(path));
}

base::Error workspaceSyncWriteList::WillMakeFolder(const std::string& path) {
  // Recorded before the folder exists, so it carries no identity yet; WillPlaceFolder adds one.
  return append({.Path = path, .Kind = "folder"});
}

base::Error workspaceSyncWriteList::WillPlaceFolder(const std::string& path,
                                                    const MadeFolder& made) {
  return append(workspaceSyncWrite::identifiedFolder(path, made));
}

base::Error workspaceSyncWriteList::WillRemove(const std::string& path) {
  return append({.Path = path, .Kind = "removed"});
}

base::Error workspaceSyncWriteList::WillWriteFile(const std::string& path, std::string_view bytes,
                                                  mode_t mode) {
  return append({.Path = path,
                 .Kind = "file",
                 .Mode = mode,
                 .Size = bytes.size(),
                 .SHA256 = base::SHA256Hex(bytes)});
}

base::Error workspaceSyncWriteList::append(workspaceSyncWrite write) {
  std::string line = kWriteJSON.Encode(write) + "\n";
  // The same limit bounds the reader, so a list that could be written can always be read back
  // whole.
  if (size_ + line.size() > kWorkspaceSyncWritesLimit)
    return base::Errorf("list of changes %s would be over %d bytes: too many changes to record",
                        path_, kWorkspaceSyncWritesLimit);
  // Flushed before the change is made: a change the list does not name is never the
  // synchronisation's, so a restore leaves it alone.
  if (base::Error err = base::WriteAll(fd_.Get(), line))
    return base::Errorf("record a change in %s: %w", path_, err);
  if (::fdatasync(fd_.Get()) != 0) return base::PathError("sync", path_, errno);
  // The size and the in-memory copy are updated only after the line is on disk.
  size_ += line.size();
  listed_.push_back(std::move(write));
  return nullptr;
}

base::Result<std::vector<workspaceSyncWrite>> readWorkspaceSyncWrites(const std::string& path) {
  std::optional<std::string> data = TRY(readSafeFile(path, kWorkspaceSyncWritesLimit));
  // A missing list is reported as an open failure with ENOENT, not as an empty list.
  if (!data) return base::Fail(base::PathError("open", path, ENOENT));
  std::vector<workspaceSyncWrite> writes;
  std::size_t start = 0;
  for (int line = 1;; ++line) {
    std::size_t end = data->find('\n', start);
    // Text after the last newline is ignored, so a line cut short by a kill is not decoded.
    if (end == std::string::npos) break;
    auto parsed = base::json::Parse(std::string_view(*data).substr(start, end - start));
    // Line numbers start at 1, so the message points at the record that failed to parse.
    if (!parsed) return base::Fail(base::Errorf("%s line %d: %v", path, line, parsed.error()));
    auto write = kWriteJSON.Decode(*parsed);
    if (!write) return base::Fail(base::Errorf("%s line %d: %v", path, line, write.error()));
    writes.push_back(std::move(*write));
    start = end + 1;
  }
  return writes;
}

}  // namespace mcpserve
