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

// A list never grows past what a restore reads back.
inline constexpr std::size_t kWorkspaceSyncWritesLimit = 8 << 20;

// One change of a synchronisation, recorded before it was made.
struct workspaceSyncWrite {
  std::string Path;        // Absolute and cleaned; its bytes, whatever they are.
  std::string Kind;        // "folder" (made where none was) or "file" (made or replaced).
  mode_t Mode = 0;         // A file's permission bits.
  std::uint64_t Size = 0;  // A file's bytes.
  std::string SHA256{};    // A file's digest, in lower-case hexadecimal.

  bool operator==(const workspaceSyncWrite&) const = default;
  void WriteJSON(base::json::Writer& writer) const;
  static base::Result<workspaceSyncWrite> FromJSON(const nlohmann::json& value);
};

// The list being written: a change witness (change_witness.h) that appends each change it
// hears of as one line of JSON and flushes it to disk before letting the change happen.
// Move-only; one thread at a time.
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
  base::Error WillWriteFile(const std::string& path, std::string_view bytes, mode_t mode) override;

 private:
  workspaceSyncWriteList(base::UniqueFd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}
  base::Error append(const workspaceSyncWrite& write);

  base::UniqueFd fd_;  // Appending.
  std::string path_;
  std::size_t size_ = 0;
};

// The changes listed at `path`, in the order they were made. A last line without its line
// feed was cut short by a kill before its change was made, and is left out. Fails with the
// read's failure (a missing list included) or "<path> line <n>: <why>".
base::Result<std::vector<workspaceSyncWrite>> readWorkspaceSyncWrites(const std::string& path);

}  // namespace mcpserve
