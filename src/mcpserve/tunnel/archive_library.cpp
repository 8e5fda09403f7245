/*
 * Loads libarchive at run time and fills one process-wide table of its reading entry points.
 * LoadArchive runs load at most once; load opens the library, binds each symbol by name, and only
 * then sets the loaded flag. Archive() hands out the table only once that flag is set, and aborts
 * otherwise.
 */
#include "mcpserve/tunnel/archive_library.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "base/result.h"
#include "base/sprintf.h"

namespace mcpserve {
namespace {

// The soname of libarchive 3; the development package's link name is not always there.
constexpr const char* kLibraryName = "libarchive.so.13";

// Its slots are filled one by one by bindAll; callers see it only through Archive(), after loaded
// is true.
ArchiveLibrary library{};
// Stored with release only after every slot is bound, so a reader that sees true through an
// acquire load also sees the whole table.
std::atomic<bool> loaded{false};

// On a missing symbol the slot is left as it was, and the error names the symbol that failed.
template <typename Function>
base::Error bind(void* handle, const char* name, Function& slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return base::Errorf("load libarchive: no %s", name);
  slot = reinterpret_cast<Function>(symbol);
  return nullptr;
}

// Stops at the first missing symbol. Slots bound before it stay set, but loaded stays false, so
// Archive() still refuses them.
base::Error bindAll(void* handle) {
  TRY(bind(handle, "archive_read_new", library.read_new));
  TRY(bind(handle, "archive_read_free", library.read_free));
  TRY(bind(handle, "archive_error_string", library.error_string));
  TRY(bind(handle, "archive_read_support_filter_gzip", library.read_support_filter_gzip));
  TRY(bind(handle, "archive_read_support_format_tar", library.read_support_format_tar));
  TRY(bind(handle, "archive_read_support_format_zip_seekable",
           library.read_support_format_zip_seekable));
  TRY(bind(handle, "archive_read_open_memory", library.read_open_memory));
  TRY(bind(handle, "archive_read_open_fd", library.read_open_fd));
  TRY(bind(handle, "archive_read_next_header", library.read_next_header));
  TRY(bind(handle, "archive_read_data", library.read_data));
  TRY(bind(handle, "archive_entry_pathname", library.entry_pathname));
  TRY(bind(handle, "archive_entry_size", library.entry_size));
  TRY(bind(handle, "archive_entry_filetype", library.entry_filetype));
  TRY(bind(handle, "archive_entry_hardlink", library.entry_hardlink));
  return nullptr;
}

// RTLD_NOW resolves every symbol at open time, so an unresolvable dependency fails here rather
// than at a later call. RTLD_LOCAL keeps libarchive's symbols out of the global lookup scope.
base::Error load() {
  // Kept loaded for the life of the process, like every library loaded on first use.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return base::Errorf("load libarchive: %s", dlerror());
  TRY(bindAll(handle));
  loaded.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

base::Error LoadArchive() {
  // A function-local static is initialised exactly once even when threads race. A failure is
  // cached too, so a missing library is never retried within the process.
  static const base::Error failure = load();
  return failure;
}

const ArchiveLibrary& Archive() {
  // Reaching this before a successful LoadArchive is treated as a programming error and ends the
  // process.
  if (!loaded.load(std::memory_order_acquire)) std::abort();
  return library;
}

bool ArchiveLoaded() { return loaded.load(std::memory_order_acquire); }

}  // namespace mcpserve
