/*
 * Replaces the manifest file whole. The checks that need no lock (context, path, validation) run
 * first. Then mu_ is held across the context recheck, the folder preparation and the atomic write,
 * so two replacements never interleave their writes.
 */
#include "store/ownership_store.h"

#include <string>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "store/lock_context.h"
#include "store/ownership_manifest.h"
#include "store/private_dir.h"
#include "store/write_private.h"

namespace store {

base::Error OwnershipStore::Replace(const base::Context& ctx, const OwnershipManifest& manifest) {
  if (base::Error err = ctx.Err()) return err;
  // "." is refused along with "", since neither names a file to replace.
  if (path_.empty() || path_ == ".") return base::New("store: ownership path is empty");
  if (base::Error err = validateOwnership(manifest)) return err;
  if (base::Error err = lockContext(mu_, ctx)) return err;
  // On success lockContext returns with mu_ held. adopt_lock hands it to the guard, so every later
  // return unlocks it.
  std::lock_guard<std::mutex> held(mu_, std::adopt_lock);
  if (base::Error err = ctx.Err()) return err;
  std::string bytes = encodeOwnershipManifest(manifest);
  if (base::Error err = ensureOwnershipParent(path_)) return err;
  if (base::Error err = writeAtomicPrivate(path_, bytes))
    return base::Errorf("store: replace ownership manifest: %w", err);
  return nullptr;
}

}  // namespace store
