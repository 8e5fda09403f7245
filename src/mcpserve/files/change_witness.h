// Hearing of the changes the link-refusing writers are about to make, before they make
// them: a caller that must later tell its own changes from anyone else's (the project-local
// workspace synchronisation) records each one durably first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace mcpserve {

// Which folder a writer made, as told apart from one made in its place later (after it was
// removed, or moved aside): its device and inode, its permission bits as they are, and its
// birth time where the file system keeps one (an inode number can be given again to a folder
// made later; a birth time cannot).
struct MadeFolder {
  std::uint64_t Device = 0;
  std::uint64_t Inode = 0;
  mode_t Mode = 0;                    // The permission bits.
  std::int64_t BirthNanoseconds = 0;  // Since the epoch; 0 where the file system keeps none.
};

// Whether `found` is the folder `made` records: the same device, inode and permission bits,
// and the same birth time where both know one.
bool isMadeFolder(const MadeFolder& made, const MadeFolder& found);

// What the folder `name` in the held `folder` is (at `path` in failures), looked at without
// following a link; nullopt when it is missing or not a folder. Fails with "statx <path>: ...".
base::Result<std::optional<MadeFolder>> lookAtFolder(int folder, const std::string& name,
                                                     const std::string& path);

// Told of each change on the thread it listens to, before the change is made; a failure
// it returns stops that change, and the writer fails with it. Called only from that thread.
class ChangeWitness {
 public:
  virtual ~ChangeWitness() = default;
  // Before the missing folder `path` (absolute, cleaned) is made, 0700 as the creation mask
  // allows. It is made under a fresh temporary name beside `path` (isFolderTemporaryName)
  // and moved into place only once WillPlaceFolder allowed it, so that what stands at
  // `path` is either the folder the witness was told of or someone else's; a folder someone
  // else makes there at the same moment is taken as made, and the temporary one removed.
  // Where the folder cannot be moved (an append-only folder, which then keeps the empty
  // temporary folder too, or a file system without a rename that replaces nothing), it is
  // made at `path` itself.
  virtual base::Error WillMakeFolder(const std::string& path) = 0;
  // Before the folder made for `path`, `made`, is moved to `path`, or, where it is made at
  // `path` itself, just after. A failure leaves the temporary folder to be removed.
  virtual base::Error WillPlaceFolder(const std::string& path, const MadeFolder& made) = 0;
  // Before the file `path` (absolute, cleaned) is made or replaced to hold `bytes` with the
  // permission bits `mode`, through a temporary file made beside it first.
  virtual base::Error WillWriteFile(const std::string& path, std::string_view bytes,
                                    mode_t mode) = 0;
};

// Makes `witness` hear of every change the link-refusing writers (safe_paths.h,
// safe_write.h) make on this thread while it lives; the witness listening before listens
// again afterwards. `witness` must outlive it. Writes whose bytes are not known in advance
// (safeWriteFileFrom, PendingSafeWrite) are refused meanwhile.
class ScopedChangeWitness {
 public:
  explicit ScopedChangeWitness(ChangeWitness& witness);
  ScopedChangeWitness(const ScopedChangeWitness&) = delete;
  ScopedChangeWitness& operator=(const ScopedChangeWitness&) = delete;
  ~ScopedChangeWitness();

 private:
  ChangeWitness* previous_;
};

// The witness listening on this thread; null when none is.
ChangeWitness* currentChangeWitness();

}  // namespace mcpserve
