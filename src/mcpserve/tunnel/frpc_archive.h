// The frp tunnel client's release archive: which archive serves this platform, and the
// strict unpacking that takes only the client out of it. An archive with a path that
// could leave the folder, a link, an unexpected kind of entry, two clients or sizes past
// the limits is refused whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

struct archive;

namespace mcpserve {

inline constexpr std::string_view kFRPCVersion = "0.61.1";
inline constexpr std::int64_t kFRPCMaxEntries = 1024;
inline constexpr std::int64_t kFRPCMaxUncompressed = 128 << 20;
inline constexpr std::int64_t kFRPCMaxBinary = 64 << 20;

enum class FRPCArchiveFormat { TarGZIP, ZIP };

struct frpcArchiveLayout {
  FRPCArchiveFormat Format = FRPCArchiveFormat::TarGZIP;
  std::string ArchiveName;     // "frp_0.61.1_linux_amd64.tar.gz"
  std::string ReleaseURL;      // The release's download folder, without a trailing "/".
  std::string ExecutableName;  // "frpc", or "frpc.exe" on Windows.
  std::string EntryName;       // "frp_0.61.1_linux_amd64/frpc"
  unsigned Mode = 0700;        // Of the written executable.

  std::string DownloadURL() const { return ReleaseURL + "/" + ArchiveName; }
};

// The archive for a system and processor named as frp names them ("linux", "darwin",
// "windows"; "amd64", "arm64").
frpcArchiveLayout frpcArchiveLayoutFor(std::string_view system, std::string_view processor);
// frpcArchiveLayoutFor the platform this program was built for.
frpcArchiveLayout frpcArchiveLayoutForThisPlatform();

// Refuses an entry name that is empty or holds a zero byte ("frpc archive entry has an
// invalid path"), holds a backslash, begins with "/" ("... has an absolute path: <name>"),
// names a drive ("... has a drive path: <name>") or climbs out ("... has path traversal:
// <name>").
base::Error validateFRPCArchiveEntryName(std::string_view name);

// The running totals of one archive's entries.
class frpcArchiveSize {
 public:
  // Counts an entry of `size` declared bytes. Fails with "frpc archive exceeds the
  // 1024-entry limit", "frpc archive entry has a negative size: <name>" or "frpc archive
  // exceeds the 134217728-byte uncompressed limit".
  base::Error add(std::string_view name, std::int64_t size);

 private:
  std::int64_t entries_ = 0;
  std::int64_t bytes_ = 0;
};

// Takes the client's bytes piece by piece as they are unpacked, so that the client need
// never be held in memory whole; a failure it returns ends the unpacking with that failure.
using FRPCBinarySink = std::function<base::Error(std::string_view piece)>;

// Reads the current entry's data, which declares `declaredSize` bytes, into `sink`. Fails
// with "frpc binary exceeds the 67108864-byte limit" (before any byte reaches the sink),
// "frpc archive entry size does not match its contents" (after the bytes read reached it:
// the sink's owner discards them) or the sink's failure.
base::Error readFRPCBinary(struct archive* reader, std::int64_t declaredSize,
                           const FRPCBinarySink& sink);

// The bytes of the entry named exactly `entryName` in a tar.gz or zip archive held in
// memory; nullopt when it has none. Every entry is checked, also after the client was
// found. Fails with the checks above, "frpc archive contains a link entry: <name>" (tar),
// "frpc archive contains a symlink entry: <name>" (zip), "frpc archive contains an
// unsupported entry: <name>", "frpc archive contains duplicate binary entries", or the
// reader's failure ("read frpc archive: ...").
base::Result<std::optional<std::string>> extractFRPCTarGZIP(std::string_view archiveBytes,
                                                            std::string_view entryName);
base::Result<std::optional<std::string>> extractFRPCZIP(std::string_view archiveBytes,
                                                        std::string_view entryName);

// The client out of the archive, by the layout's format; fails as the extractors do or
// with "frpc was not present in the downloaded package".
base::Result<std::string> extractFRPCArchive(const frpcArchiveLayout& layout,
                                             std::string_view archiveBytes);
// The same for an archive read from an open file, from its current offset, the client's
// bytes going to `sink` as they are unpacked. On failure the sink may have had part of them.
base::Error extractFRPCArchive(const frpcArchiveLayout& layout, int archiveFile,
                               const FRPCBinarySink& sink);

}  // namespace mcpserve
