// Hearing of the changes the link-refusing writers are about to make, before they make
// them: a caller that must later tell its own changes from anyone else's (the project-local
// workspace synchronisation) records each one durably first.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace mcpserve {

// Told of each change on the thread it listens to, before the change is made; a failure
// it returns stops that change, and the writer fails with it. Called only from that thread.
class ChangeWitness {
 public:
  virtual ~ChangeWitness() = default;
  // Before the missing folder `path` (absolute, cleaned) is made, 0700 as the creation mask
  // allows; a folder someone else makes at the same moment is taken as made.
  virtual base::Error WillMakeFolder(const std::string& path) = 0;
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
