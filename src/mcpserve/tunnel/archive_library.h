// libarchive, loaded on first use. Only installing the tunnel client reads an archive, and
// libarchive brings the XML, Unicode, compression and ACL libraries with it, so linking it
// would make every start (every `mcp-serve` an agent launches) map and relocate them all.
// Every call into libarchive goes through the table below; archive.h is used for its types
// and constants only.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "base/error.h"

namespace mcpserve {

// libarchive's entry points as the loaded library provides them: the reading side only.
struct ArchiveLibrary {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
  decltype(&::archive_read_open_memory) read_open_memory;
  decltype(&::archive_read_open_fd) read_open_fd;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_size) entry_size;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_hardlink) entry_hardlink;
};

// Loads libarchive once per process; later calls return the first outcome at once. Fails
// with "load libarchive: <reason>" when the library or one of its entry points is missing.
// Thread-safe.
base::Error LoadArchive();

// The loaded library. Only after LoadArchive succeeded; anything else is a programming error.
const ArchiveLibrary& Archive();

// Whether LoadArchive has succeeded in this process (for tests of when it happens).
bool ArchiveLoaded();

}  // namespace mcpserve
