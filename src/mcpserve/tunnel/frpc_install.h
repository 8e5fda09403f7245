// The cached frp tunnel client: downloaded on first use, checked against its release's
// SHA-256 digest before it is unpacked, and checked against the digest recorded at
// unpacking before every start, so neither a corrupted download nor a client changed in
// the cache is ever run.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/concurrency/context.h"
#include "base/result.h"
#include "base/system/fd.h"
#include "mcpserve/tunnel/frpc_archive.h"

namespace base::http {
class Client;
}

namespace mcpserve {

inline constexpr std::int64_t kFRPCDownloadLimit = 256 << 20;

// The SHA-256 digests (64 lower-case hexadecimal digits) of release archives known in
// advance, by archive name.
using FRPCDigests = std::map<std::string, std::string>;

// Where the client comes from and how it is checked.
struct FRPCSource {
  frpcArchiveLayout Layout = frpcArchiveLayoutForThisPlatform();
  // An archive named here must have this digest; any other must have the one the
  // release publishes in its "frp_sha256_checksums.txt".
  FRPCDigests PinnedDigests = pinnedFRPCDigests();

  static FRPCDigests pinnedFRPCDigests();
};

// The cache folder: the home folder's ".cache/quorbel", made (0700, no links on the way)
// when missing. Fails without $HOME or as ensureSafeDirectory does.
base::Result<std::string> temporaryURLCacheDir();

// The path of a client in `cacheDir` that may be run: the one there when it is a regular
// file with an execute bit whose digest is the recorded one, else a new one downloaded
// (GET with redirects, 90 s, at most 256 MiB), verified,
// unpacked and written with its digest record (the digest and a line feed may follow it).
// Fails with "refusing to use frpc symlink: <path>", "frpc download failed with status
// <n>", "frpc archive exceeds the 268435456-byte download limit", "download frpc: <cause>"
// (ctx.Err() among them: the download ends with the call that asked for it), "no SHA-256
// digest is published for <archive>", "frpc archive SHA-256 digest <got> does not match
// <want>", the unpacking failures, or a file operation's failure. A failure leaves no
// client behind that would be run. Blocks until done or ctx ends.
base::Result<std::string> ensureFRPC(const base::Context& ctx, const std::string& cacheDir,
                                     const FRPCSource& source, base::http::Client& client);

// GET of a release file, bounded by `limit` and by ctx; fails as ensureFRPC says for the
// archive.
base::Result<std::string> downloadFRPCArchive(const base::Context& ctx, base::http::Client& client,
                                              const std::string& url, std::int64_t limit);

// A release archive downloaded into an unnamed file, read from its start, and its digest
// taken as it arrived (64 lower-case hexadecimal digits).
struct spooledFRPCArchive {
  base::UniqueFd File;
  std::string Digest;
};

// downloadFRPCArchive into an unnamed file in `dir` (gone once File is closed), so that the
// archive is never held in memory: concurrent downloads would each hold up to the limit.
// Fails as downloadFRPCArchive does, or with the file's failure.
base::Result<spooledFRPCArchive> spoolFRPCArchive(const base::Context& ctx,
                                                  base::http::Client& client,
                                                  const std::string& url, std::int64_t limit,
                                                  const std::string& dir);

}  // namespace mcpserve
