// What a project-local synchronisation changes in the work directory, listed as it changes
// it: each change appended to a list kept with its backups and flushed to disk before the
// change is made, so that a later restore can tell the synchronisation's own changes from
// what the user changed or made since.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/result.h"
#include "base/system/fd.h"
#include "mcpserve/files/change_witness.h"

namespace base::json {
class Writer;
}

namespace mcpserve {

struct SafeFolder;

// Whether the absolute, cleaned `path` is `top` or lies below it.
bool isAtOrBelow(std::string_view path, std::string_view top);

// A list never grows past what a restore reads back.
inline constexpr std::size_t kWorkspaceSyncWritesLimit = 8 << 20;

// One change of a synchronisation, recorded before it was made.
struct workspaceSyncWrite {
  std::string Path;  // Absolute and cleaned; its bytes, whatever they are.
  // "folder" (to be made where none was), "file" (made or replaced) or "removed" (an entry
  // that an earlier synchronisation wrote, with everything in it, removed to make way for
  // one of another kind). A folder is listed twice: before it is made, and once made,
  // with which folder it is, before it is moved into place (change_witness.h); lists
  // written before folders were identified have only the first.
  std::string Kind;
  mode_t Mode = 0;         // A file's permission bits; an identified folder's.
  std::uint64_t Size = 0;  // A file's bytes.
  std::string SHA256{};    // A file's digest, in lower-case hexadecimal.
  // An identified folder's device and inode, and its birth time where the file system
  // keeps one (MadeFolder); all 0 otherwise.
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  std::int64_t Birth = 0;

  // The listing that says the folder `made` was made at `path`.
  static workspaceSyncWrite identifiedFolder(const std::string& path, const MadeFolder& made);
  // Whether this is a folder's second listing, which says which folder was made.
  bool identifiesFolder() const { return Kind == "folder" && Inode != 0; }
  // The folder an identified folder's listing names.
  MadeFolder madeFolder() const;

  bool operator==(const workspaceSyncWrite&) const = default;
  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<workspaceSyncWrite> FromJSON(const nlohmann::json& value);
};

// The list being written: a change witness (change_witness.h) that appends each change it
// hears of as one line of JSON and flushes it to disk before letting the change happen, and
// keeps the changes listed so far. Move-only; one thread at a time.
class workspaceSyncWriteList final : public ChangeWitness {
 public:
  // Makes the empty list `name` in the held folder (new, 0600) and flushes the folder, so
  // that a list the record names is there after a crash. Fails with the open's or the
  // flush's failure.
  static base::Result<workspaceSyncWriteList> Create(const SafeFolder& folder,
                                                     const std::string& name);

  workspaceSyncWriteList(workspaceSyncWriteList&&) noexcept = default;
  workspaceSyncWriteList(const workspaceSyncWriteList&) = delete;
  workspaceSyncWriteList& operator=(const workspaceSyncWriteList&) = delete;
  workspaceSyncWriteList& operator=(workspaceSyncWriteList&&) = delete;

  // Each fails with the write's or the flush's failure, or, past kWorkspaceSyncWritesLimit,
  // "list of changes <path> would be over <limit> bytes: too many changes to record".
  base::Error WillMakeFolder(const std::string& path) override;
  base::Error WillPlaceFolder(const std::string& path, const MadeFolder& made) override;
  base::Error WillWriteFile(const std::string& path, std::string_view bytes, mode_t mode) override;
  // Before the synchronisation removes the entry at `path` (absolute, cleaned) that an
  // earlier one wrote, to put one of another kind in its place.
  base::Error WillRemove(const std::string& path);

  // The changes listed so far, in their order.
  const std::vector<workspaceSyncWrite>& listed() const { return listed_; }

 private:
  workspaceSyncWriteList(base::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Error append(workspaceSyncWrite write);

  base::UniqueFd fd_;  // Appending.
  std::string path_;
  std::size_t size_ = 0;
  std::vector<workspaceSyncWrite> listed_;
};

// The changes listed at `path`, in the order they were made. A last line without its line
// feed was cut short by a kill before its change was made, and is left out. Fails with the
// read's failure (a missing list included) or "<path> line <n>: <why>".
base::Result<std::vector<workspaceSyncWrite>> readWorkspaceSyncWrites(const std::string& path);

}  // namespace mcpserve
