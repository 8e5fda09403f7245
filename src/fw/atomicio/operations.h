// The platform operations atomicio goes through. Every write calls these slots,
// never the platform directly, so a start-up or a test can put in another
// implementation (a failing rename, a folder flush that reports EPERM, ...).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace atomicio {

// An open temporary file, created by the create slot.
class TempFile {
 public:
  virtual ~TempFile() = default;
  // Sets the permission bits exactly; the creation mask does not apply.
  virtual base::Error Chmod(mode_t mode) = 0;
  // Closes the file; the destructor closes it too when this was not called.
  virtual base::Error Close() = 0;
  virtual const std::string& Name() const = 0;
  // The full flush of the file's data and metadata.
  virtual base::Error Sync() = 0;
  // Writes every byte or fails.
  virtual base::Error Write(std::string_view data) = 0;
};

// An open folder, for flushing its entries to disk.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Sync() = 0;
};

struct Operations {
  // A new file in dir named pattern + a random decimal number, mode 0600.
  std::function<base::Result<std::unique_ptr<TempFile>>(const std::string& dir,
                                                        const std::string& pattern)>
      CreateTemp{};
  std::function<base::Result<std::unique_ptr<Directory>>(const std::string& path)> OpenDirectory{};
  std::function<base::Error(const std::string& source, const std::string& destination)> Link{};
  std::function<base::Error(const std::string& path)> Remove{};
  std::function<base::Error(const std::string& source, const std::string& destination)> Rename{};
  // Makes the folder's entries durable; by default FlushDirectory.
  std::function<base::Error(const std::string& path)> SyncDirectory{};
};

// The platform's operations.
Operations DefaultOperations();

// The process-wide slots, holding DefaultOperations() until replaced. Replace them
// at start-up (or around a test), never while a write may be running.
Operations& Ops();

// atomicio's own folder flush: opens the folder through the open-directory slot,
// flushes and closes it. An open or flush failure of the tolerated kind
// (IsTolerableFlushError) counts as success; a close failure is reported first.
base::Error FlushDirectory(const std::string& path);

}  // namespace atomicio
