/*
 * Unpacks the frp client from its release archive through the run-time libarchive table, and names
 * the archive each platform downloads. Both public extractors funnel into extractEntry.
 * openArchive loads libarchive, picks the tar.gz or seekable-zip reader, and opens it over memory
 * or a file descriptor. Each header is then checked by name, counted in one frpcArchiveSize and
 * checked by type, and only the wanted entry streams through readFRPCBinary into a sink. The
 * in-memory forms gather the pieces into a string, while the file form hands the caller's sink
 * straight through.
 */
#include "mcpserve/tunnel/frpc_archive.h"

#include <memory>
#include <variant>

#include "base/sprintf.h"
#include "base/system/path.h"
#include "mcpserve/tunnel/archive_library.h"

namespace mcpserve {
namespace {

constexpr std::string_view kReleasesURL = "https://github.com/fatedier/frp/releases/download";
// What libarchive reads of an archive file at a time.
constexpr std::size_t kFileBlockBytes = 64 << 10;

#if defined(__APPLE__)
constexpr std::string_view kSystem = "darwin";
#elif defined(_WIN32)
constexpr std::string_view kSystem = "windows";
#else
constexpr std::string_view kSystem = "linux";
#endif

#if defined(__aarch64__)
constexpr std::string_view kProcessor = "arm64";
#elif defined(__x86_64__)
constexpr std::string_view kProcessor = "amd64";
#elif defined(__arm__)
constexpr std::string_view kProcessor = "arm";
#else
// Any processor not matched above is named "386".
constexpr std::string_view kProcessor = "386";
#endif

// A reader only exists after openArchive's LoadArchive succeeded, so the Archive() call here does
// not abort.
struct ArchiveDeleter {
  void operator()(struct archive* reader) const { Archive().read_free(reader); }
};
using ArchiveReader = std::unique_ptr<struct archive, ArchiveDeleter>;

// libarchive may have no message for the reader, hence the fallback text.
base::Error readerFailure(struct archive* reader) {
  const char* text = Archive().error_string(reader);
  return base::Errorf("read frpc archive: %s", text != nullptr ? text : "unknown failure");
}

// Refuses any ".." segment outright, even one that cleaning would cancel. For "a/..", the segment
// "a" is followed by "..", giving true. For "a/b/", the final empty segment ends the loop, because
// start then passes the size.
bool climbsOut(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  // Checks a second time on the cleaned form, catching what cleaning alone resolves to a parent.
  std::string cleaned = base::CleanPath(name);
  return cleaned == ".." || cleaned.starts_with("../");
}

// Where an archive is read from: bytes, or an open file; either must outlive the reader.
using ArchiveSource = std::variant<std::string_view, int>;

// Opens an archive of the format over its source.
base::Result<ArchiveReader> openArchive(FRPCArchiveFormat format, ArchiveSource source) {
  // Loading comes first, because every Archive() call below aborts unless the library is loaded.
  if (base::Error err = LoadArchive()) return base::Fail(base::Wrap(err, "read frpc archive"));
  const ArchiveLibrary& archive = Archive();
  ArchiveReader reader(archive.read_new());
  if (!reader) return base::Fail(base::New("read frpc archive: out of memory"));
  // The gzip filter and tar format together read .tar.gz. The zip branch registers no compression
  // filter.
  if (format == FRPCArchiveFormat::TarGZIP) {
    archive.read_support_filter_gzip(reader.get());
    archive.read_support_format_tar(reader.get());
  } else {
    // The seekable reader takes sizes and types from the central directory.
    archive.read_support_format_zip_seekable(reader.get());
  }
  // The variant picks the opener: a string_view is read in place from memory, and an int is read
  // as a descriptor from its current offset.
  int opened = ARCHIVE_OK;
  if (const auto* bytes = std::get_if<std::string_view>(&source))
    opened = archive.read_open_memory(reader.get(), bytes->data(), bytes->size());
  else
    opened = archive.read_open_fd(reader.get(), std::get<int>(source), kFileBlockBytes);
  if (opened != ARCHIVE_OK) return base::Fail(readerFailure(reader.get()));
  return reader;
}

// Whether the archive holds the entry named `entryName`, whose bytes went to `sink`.
base::Result<bool> extractEntry(FRPCArchiveFormat format, ArchiveSource source,
                                std::string_view entryName, const FRPCBinarySink& sink) {
  // One totals object counts every entry of this archive, so the entry and byte limits apply to
  // the whole archive rather than to each entry.
  ArchiveReader reader = TRY(openArchive(format, source));
  const ArchiveLibrary& archive = Archive();
  frpcArchiveSize totals;
  bool found = false;
  while (true) {
    struct archive_entry* entry = nullptr;
    int status = archive.read_next_header(reader.get(), &entry);
    // End of the archive is the only normal exit, and it reports whether the wanted entry was
    // seen.
    if (status == ARCHIVE_EOF) return found;
    // ARCHIVE_WARN is accepted like ARCHIVE_OK; any other status stops the whole extraction.
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return base::Fail(readerFailure(reader.get()));
    const char* rawName = archive.entry_pathname(entry);
    // A missing pathname becomes "", which validation rejects as an invalid path.
    std::string name = rawName != nullptr ? rawName : "";
    TRY(validateFRPCArchiveEntryName(name));
    // Counting comes before the type checks, so directories and skipped files also use up the
    // entry and byte limits.
    TRY(totals.add(name, archive.entry_size(entry)));
    mode_t type = archive.entry_filetype(entry);
    // A zip symlink gets its own message. Tar symlinks, and hard links in either format, fall to
    // the next check.
    if (format == FRPCArchiveFormat::ZIP && type == AE_IFLNK)
      return base::Fail(base::Errorf("frpc archive contains a symlink entry: %s", name));
    if (type == AE_IFLNK || archive.entry_hardlink(entry) != nullptr)
      return base::Fail(base::Errorf("frpc archive contains a link entry: %s", name));
    if (type == AE_IFDIR) continue;
    if (type != AE_IFREG)
      return base::Fail(base::Errorf("frpc archive contains an unsupported entry: %s", name));
    // The data of entries not named exactly entryName is never handed to the sink. Scanning
    // continues after a match, so a later bad entry still fails the whole archive.
    if (name != entryName) continue;  // Skipped unread.
    // A second match fails only after the first one's bytes have already gone to the sink.
    if (found) return base::Fail(base::New("frpc archive contains duplicate binary entries"));
    TRY(readFRPCBinary(reader.get(), archive.entry_size(entry), sink));
    found = true;
  }
}

// The entry's bytes gathered in memory, for archives held in memory: small ones.
base::Result<std::optional<std::string>> extractEntryBytes(FRPCArchiveFormat format,
                                                           std::string_view archiveBytes,
                                                           std::string_view entryName) {
  std::string bytes;
  // This sink never fails, so any failure comes from the archive itself.
  bool found = TRY(extractEntry(format, archiveBytes, entryName, [&](std::string_view piece) {
    bytes.append(piece);
    return base::Error();
  }));
  if (!found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(bytes));
}

base::Error notPresent() { return base::New("frpc was not present in the downloaded package"); }

}  // namespace

// For ("windows", "arm64") the stem is "frp_0.61.1_windows_arm64": the archive is that stem plus
// ".zip", the entry is the stem plus "/frpc.exe", and the mode is 0600. Every other system gets
// .tar.gz, "frpc" and 0700.
frpcArchiveLayout frpcArchiveLayoutFor(std::string_view system, std::string_view processor) {
  bool windows = system == "windows";
  std::string stem = base::Sprintf("frp_%s_%s_%s", std::string(kFRPCVersion), std::string(system),
                                   std::string(processor));
  frpcArchiveLayout layout;
  layout.Format = windows ? FRPCArchiveFormat::ZIP : FRPCArchiveFormat::TarGZIP;
  layout.ArchiveName = stem + (windows ? ".zip" : ".tar.gz");
  layout.ReleaseURL = std::string(kReleasesURL) + "/v" + std::string(kFRPCVersion);
  layout.ExecutableName = windows ? "frpc.exe" : "frpc";
  layout.EntryName = stem + "/" + layout.ExecutableName;
  layout.Mode = windows ? 0600 : 0700;
  return layout;
}

frpcArchiveLayout frpcArchiveLayoutForThisPlatform() {
  return frpcArchiveLayoutFor(kSystem, kProcessor);
}

// Checks run in order, so the first failing rule picks the message. "C:/frpc" passes the backslash
// and slash checks, then fails as a drive path. "x/../frpc" reaches climbsOut and fails there.
base::Error validateFRPCArchiveEntryName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return base::New("frpc archive entry has an invalid path");
  if (name.find('\\') != std::string_view::npos)
    return base::Errorf("frpc archive entry has an invalid path: %s", name);
  if (name.starts_with('/'))
    return base::Errorf("frpc archive entry has an absolute path: %s", name);
  // The first segment is the whole name when it has no "/", since npos as a length takes the rest.
  std::string_view first = name.substr(0, name.find('/'));
  // Any first segment whose second character is ':' counts as a drive, such as "C:" or "c:x".
  if (first.size() >= 2 && first[1] == ':')
    return base::Errorf("frpc archive entry has a drive path: %s", name);
  if (climbsOut(name)) return base::Errorf("frpc archive entry has path traversal: %s", name);
  return nullptr;
}

// The entry count is checked first, so the 1025th entry fails whatever its size.
base::Error frpcArchiveSize::add(std::string_view name, std::int64_t size) {
  if (entries_ >= kFRPCMaxEntries)
    return base::Errorf("frpc archive exceeds the %d-entry limit", kFRPCMaxEntries);
  if (size < 0) return base::Errorf("frpc archive entry has a negative size: %s", name);
  // Compared as a remainder so the sum cannot overflow: with 100 MiB already counted, a 40 MiB
  // entry exceeds the 28 MiB left and fails, and nothing is added.
  if (size > kFRPCMaxUncompressed - bytes_)
    return base::Errorf("frpc archive exceeds the %d-byte uncompressed limit",
                        kFRPCMaxUncompressed);
  ++entries_;
  bytes_ += size;
  return nullptr;
}

base::Error readFRPCBinary(struct archive* reader, std::int64_t declaredSize,
                           const FRPCBinarySink& sink) {
  // Refusing the declared size up front means no byte reaches the sink for an oversized client.
  if (declaredSize > kFRPCMaxBinary)
    return base::Errorf("frpc binary exceeds the %d-byte limit", kFRPCMaxBinary);
  std::int64_t total = 0;
  char buffer[64 * 1024];
  // Reading stops at end of data or once the total passes the limit. Data longer than the declared
  // size then fails the size check below, since the declared size is at most the limit.
  while (total <= kFRPCMaxBinary) {
    la_ssize_t n = Archive().read_data(reader, buffer, sizeof buffer);
    if (n < 0) return readerFailure(reader);
    if (n == 0) break;
    total += n;
    TRY(sink(std::string_view(buffer, static_cast<std::size_t>(n))));
  }
  // Catches both short data and long data, after their bytes have already gone to the sink.
  if (total != declaredSize)
    return base::New("frpc archive entry size does not match its contents");
  return nullptr;
}

base::Result<std::optional<std::string>> extractFRPCTarGZIP(std::string_view archiveBytes,
                                                            std::string_view entryName) {
  return extractEntryBytes(FRPCArchiveFormat::TarGZIP, archiveBytes, entryName);
}

base::Result<std::optional<std::string>> extractFRPCZIP(std::string_view archiveBytes,
                                                        std::string_view entryName) {
  return extractEntryBytes(FRPCArchiveFormat::ZIP, archiveBytes, entryName);
}

// A missing entry becomes notPresent(); the other failures pass through unchanged.
base::Result<std::string> extractFRPCArchive(const frpcArchiveLayout& layout,
                                             std::string_view archiveBytes) {
  std::optional<std::string> binary =
      TRY(extractEntryBytes(layout.Format, archiveBytes, layout.EntryName));
  if (!binary) return base::Fail(notPresent());
  return std::move(*binary);
}

// The client's bytes stream to the caller's sink and are never gathered in memory here.
base::Error extractFRPCArchive(const frpcArchiveLayout& layout, int archiveFile,
                               const FRPCBinarySink& sink) {
  bool found = TRY(extractEntry(layout.Format, archiveFile, layout.EntryName, sink));
  return found ? nullptr : notPresent();
}

}  // namespace mcpserve
