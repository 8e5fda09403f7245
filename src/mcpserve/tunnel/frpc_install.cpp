#include "mcpserve/tunnel/frpc_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "base/http/client.h"
#include "base/http/errors.h"
#include "base/sprintf.h"
#include "base/system/environment.h"
#include "base/system/fd.h"
#include "base/system/hash.h"
#include "base/system/os_error.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "mcpserve/files/safe_paths.h"
#include "mcpserve/files/safe_write.h"

namespace mcpserve {
namespace {

constexpr std::chrono::seconds kDownloadTimeout{90};
constexpr int kMaxRedirects = 10;
constexpr std::int64_t kChecksumListLimit = 1 << 20;
constexpr std::string_view kChecksumListName = "frp_sha256_checksums.txt";
constexpr std::string_view kDigestSuffix = ".sha256";
constexpr mode_t kRecordMode = 0600;
// 64 hexadecimal digits, and a line ending after them as a hand-written record has.
constexpr std::size_t kDigestRecordLimit = 66;

// The digest the release's checksum list ("<digest>  <name>" per line) gives the archive.
std::optional<std::string> publishedDigest(std::string_view list, std::string_view archiveName) {
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::vector<std::string> fields = base::Fields(list.substr(start, end - start));
    start = end + 1;
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    if (name.starts_with('*')) name.remove_prefix(1);  // sha256sum's binary-mode marker.
    if (name == archiveName) return base::LowerASCII(fields[0]);
  }
  return std::nullopt;
}

base::Result<std::string> expectedDigest(const base::Context& ctx, base::http::Client& client,
                                         const FRPCSource& source) {
  const std::string& name = source.Layout.ArchiveName;
  if (auto pinned = source.PinnedDigests.find(name); pinned != source.PinnedDigests.end())
    return pinned->second;
  std::string list = TRY(downloadFRPCArchive(
      ctx, client, source.Layout.ReleaseURL + "/" + std::string(kChecksumListName),
      kChecksumListLimit));
  std::optional<std::string> digest = publishedDigest(list, name);
  if (!digest) return base::Fail(base::Errorf("no SHA-256 digest is published for %s", name));
  return std::move(*digest);
}

// The digest of the file's bytes, read in pieces: the client may be tens of MiB, and
// several calls may check it at once. Fails with the read's failure or when the file is
// longer than any client the unpacking accepts.
base::Result<std::string> fileDigest(int fd, const std::string& path) {
  base::SHA256Hasher hasher;
  std::int64_t total = 0;
  char buffer[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) return hasher.HexSum();
    total += n;
    if (total > kFRPCMaxBinary) return base::Fail(base::Errorf("%s is too large", path));
    hasher.Update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

// True when the client at `path` (known to be no link) may run as it is: a regular file
// with an execute bit whose digest is the one recorded beside it.
base::Result<bool> cachedClientUsable(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::PathError("lstat", path, errno));
  }
  if (S_ISLNK(info.st_mode))
    return base::Fail(base::Errorf("refusing to use frpc symlink: %s", path));
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) return false;
  auto recorded = readSafeFile(path + std::string(kDigestSuffix), kDigestRecordLimit);
  if (!recorded || !*recorded) return false;
  auto client = openSafeFile(path);
  if (!client || !*client) return false;
  auto digest = fileDigest((*client)->Get(), path);
  return digest && *digest == base::TrimSpace(**recorded);
}

// GET of a release file with redirects, bounded by `limit` and by ctx; a 2xx body goes to
// the sink when there is one. Ends with the call that asked for it, which must answer
// within its own time; a later call downloads again.
base::Result<base::http::Response> fetchRelease(const base::Context& ctx,
                                                base::http::Client& client, const std::string& url,
                                                std::int64_t limit, base::http::BodySink sink) {
  base::http::Request request;
  request.URL = url;
  request.Timeout = kDownloadTimeout;
  request.ReplyLimit = limit;
  request.MaxRedirects = kMaxRedirects;
  request.Sink = std::move(sink);
  auto reply = client.Do(ctx, request);
  if (!reply && base::As<base::http::ReplyTooLargeError>(reply.error()))
    return base::Fail(base::Errorf("frpc archive exceeds the %d-byte download limit", limit));
  if (!reply) return base::Fail(base::Wrap(reply.error(), "download frpc"));
  if (reply->Status >= 400)
    return base::Fail(base::Errorf("frpc download failed with status %d", reply->Status));
  return reply;
}

}  // namespace

FRPCDigests FRPCSource::pinnedFRPCDigests() {
  // None yet: an archive's digest belongs here once it has been checked independently of
  // the release that publishes it. Until then the published list is what is checked.
  return {};
}

base::Result<std::string> temporaryURLCacheDir() {
  std::string home = TRY(base::UserHomeDir());
  std::string dir = base::JoinPath({home, ".cache", "quorbel"});
  TRY(ensureSafeDirectory(dir));
  return dir;
}

base::Result<std::string> downloadFRPCArchive(const base::Context& ctx, base::http::Client& client,
                                              const std::string& url, std::int64_t limit) {
  base::http::Response reply = TRY(fetchRelease(ctx, client, url, limit, nullptr));
  return std::move(reply.Body);
}

base::Result<spooledFRPCArchive> spoolFRPCArchive(const base::Context& ctx,
                                                  base::http::Client& client,
                                                  const std::string& url, std::int64_t limit,
                                                  const std::string& dir) {
  // Unnamed: the file is gone with its descriptor, whatever ends the call.
  base::UniqueFd file(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file) return base::Fail(base::PathError("open temporary file in", dir, errno));
  base::SHA256Hasher hasher;
  TRY(fetchRelease(ctx, client, url, limit, [&](std::string_view chunk) {
    hasher.Update(chunk);
    return base::WriteAll(file.Get(), chunk);
  }));
  if (::lseek(file.Get(), 0, SEEK_SET) != 0)
    return base::Fail(base::Wrap(base::ErrnoError("lseek", errno), "download frpc"));
  return spooledFRPCArchive{std::move(file), hasher.HexSum()};
}

base::Result<std::string> ensureFRPC(const base::Context& ctx, const std::string& cacheDir,
                                     const FRPCSource& source, base::http::Client& client) {
  std::string target = base::JoinPath({cacheDir, source.Layout.ExecutableName});
  if (TRY(cachedClientUsable(target))) return target;
  spooledFRPCArchive archive =
      TRY(spoolFRPCArchive(ctx, client, source.Layout.DownloadURL(), kFRPCDownloadLimit, cacheDir));
  std::string want = TRY(expectedDigest(ctx, client, source));
  if (archive.Digest != want)
    return base::Fail(
        base::Errorf("frpc archive SHA-256 digest %s does not match %s", archive.Digest, want));
  // Unpacked straight into the client's file, its digest taken on the way.
  base::SHA256Hasher digest;
  TRY(safeWriteFileFrom(
      target,
      [&](int fd) {
        return extractFRPCArchive(source.Layout, archive.File.Get(), [&](std::string_view piece) {
          digest.Update(piece);
          return base::WriteAll(fd, piece);
        });
      },
      source.Layout.Mode));
  TRY(safeWriteFile(target + std::string(kDigestSuffix), digest.HexSum(), kRecordMode));
  return target;
}

}  // namespace mcpserve
