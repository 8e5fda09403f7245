// The native-ownership manifest file: replaced whole, as an owner-private file, one
// replacement at a time.
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace base {
class Context;
}

namespace store {

struct OwnershipManifest;

class OwnershipStore {
 public:
  // path is the manifest file; its folder must be (or become) owner-private.
  explicit OwnershipStore(std::string path) : path_(std::move(path)) {}
  OwnershipStore(const OwnershipStore&) = delete;
  OwnershipStore& operator=(const OwnershipStore&) = delete;

  // Validates the manifest (validateOwnership), then, holding the store's lock
  // (given up when ctx ends), makes the folder private (ensureOwnershipParent) and
  // replaces the file atomically (writeAtomicPrivate: never through a symbolic link,
  // never over a multiply-linked file). Failures: ctx's failure, "store: ownership
  // path is empty" for "" or ".", the validation failure, the folder's failure, or
  // "store: replace ownership manifest: %w". Blocks for the write; safe from any
  // thread.
  base::Error Replace(const base::Context& ctx, const OwnershipManifest& manifest);

  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;  // Serialises replacements.
  const std::string path_;
};

}  // namespace store
