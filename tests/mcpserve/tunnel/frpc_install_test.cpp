// The cached frp client: downloaded from a loopback release server, checked against a
// digest before unpacking and against its recorded digest before use.
#include "mcpserve/tunnel/frpc_install.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/concurrency/signal.h"
#include "base/http/client.h"
#include "base/system/hash.h"
#include "frpc_archives.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A tiny script that exits 0, so an installed copy is runnable and its digest is fixed.
constexpr const char* kClient = "#!/bin/sh\nexit 0\n";

// A release folder on loopback: the archive, the checksum list, and how often each was
// asked for.
class ReleaseServer {
 public:
  // Routes are registered before Start. The archive and checksum paths sit under the tag folder
  // that ReleaseURL points at.
  explicit ReleaseServer(const std::string& archiveName) {
    serve("/v0.61.1/" + archiveName, archive_, archiveRequests_);
    serve("/v0.61.1/frp_sha256_checksums.txt", checksums_, checksumRequests_);
    // Redirects to the checksum list, so a followed redirect returns text that names the archive.
    server_.server().Get("/moved", [this](const httplib::Request&, httplib::Response& reply) {
      reply.set_redirect(server_.URL("/v0.61.1/frp_sha256_checksums.txt"));
    });
    // Sends nothing until the server goes.
    server_.server().Get("/stalled", [this](const httplib::Request&, httplib::Response&) {
      // Tells the test the request has arrived, then blocks this handler thread until the
      // destructor releases it, so the client never gets a reply.
      stalled_.Fire();
      unstalled_.Wait();
    });
    server_.Start();
  }
  // Releases any stalled handler first, so that server_, destroyed after this body, can stop.
  ~ReleaseServer() { unstalled_.Fire(); }
  // Waits until a request to "/stalled" has arrived.
  void WaitStalled() { stalled_.Wait(); }
  void SetArchive(std::string bytes) {
    // Handlers read these strings on server threads, hence the lock.
    std::lock_guard lock(mu_);
    archive_ = std::move(bytes);
  }
  void SetChecksums(std::string text) {
    std::lock_guard lock(mu_);
    checksums_ = std::move(text);
  }
  std::string ReleaseURL() const { return server_.URL("/v0.61.1"); }
  std::string URL(const std::string& path) const { return server_.URL(path); }
  int ArchiveRequests() const { return archiveRequests_; }
  int ChecksumRequests() const { return checksumRequests_; }

 private:
  // The handler holds content and requests by reference, so later Set calls change what is served.
  // The count rises before the 404 check, so requests that get 404 are counted too.
  void serve(const std::string& path, std::string& content, std::atomic<int>& requests) {
    server_.server().Get(
        path, [this, &content, &requests](const httplib::Request&, httplib::Response& reply) {
          ++requests;
          std::lock_guard lock(mu_);
          if (content.empty()) {
            reply.status = 404;
            return;
          }
          reply.set_content(content, "application/octet-stream");
        });
  }

  std::mutex mu_;
  std::string archive_;    // Guarded by mu_; "" answers 404.
  std::string checksums_;  // Guarded by mu_; "" answers 404.
  std::atomic<int> archiveRequests_{0};
  std::atomic<int> checksumRequests_{0};
  base::Signal stalled_;
  base::Signal unstalled_;
  testsupport::LoopbackServer server_;  // Last: stops before what its routes use goes.
};

class FRPCInstallTest : public testing::Test {
 protected:
  // Each test starts with a linux/amd64 layout pointed at the loopback release and no pinned
  // digests. The server holds the archive of kClient and a checksum list with that archive's
  // digest.
  void SetUp() override {
    source_.Layout = mcpserve::frpcArchiveLayoutFor("linux", "amd64");
    source_.Layout.ReleaseURL = release_.ReleaseURL();
    source_.PinnedDigests = {};
    release_.SetArchive(archive(kClient));
    // Lines are "digest  name". The bogus digest on another archive's line shows that only the
    // line with this layout's archive name is used.
    release_.SetChecksums(base::SHA256Hex(archive(kClient)) + "  " + source_.Layout.ArchiveName +
                          "\n0000  frp_0.61.1_darwin_arm64.tar.gz\n");
  }
  // gzipBytes writes no timestamp, so a digest computed here matches the bytes the server sends.
  static std::string archive(const std::string& client) {
    return mcpservetest::tarGZ({mcpservetest::tarEntry("frp_0.61.1_linux_amd64/frpc", client)});
  }
  base::Result<std::string> ensure() {
    // Installs into the temporary cache and returns the client's path or the failure.
    return mcpserve::ensureFRPC(base::Context::Background(), cache_.path().string(), source_,
                                client_);
  }
  fs::path installed() const { return cache_.path() / "frpc"; }

  testsupport::TempDir cache_;
  ReleaseServer release_{"frp_0.61.1_linux_amd64.tar.gz"};
  mcpserve::FRPCSource source_;
  base::http::Client client_;
};

// After an install the client is 0700, and a 0600 ".sha256" record beside it holds the digest of
// the client itself, not of the archive. The checksum list is fetched once. A second call
// downloads nothing.
TEST_F(FRPCInstallTest, DownloadsVerifiesUnpacksAndRecords) {
  auto path = ensure();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, installed().string());
  EXPECT_EQ(testsupport::ReadFileText(installed()), kClient);
  EXPECT_EQ(testsupport::ModeOf(installed()), 0700u);
  EXPECT_EQ(testsupport::ReadFileText(installed().string() + ".sha256"), base::SHA256Hex(kClient));
  EXPECT_EQ(testsupport::ModeOf(installed().string() + ".sha256"), 0600u);
  EXPECT_EQ(release_.ChecksumRequests(), 1);

  ASSERT_TRUE(ensure());
  EXPECT_EQ(release_.ArchiveRequests(), 1) << "a client that checks out is used as it is";
}

// Each defect makes the next ensure download again, raising the count by one: a missing execute
// bit, content whose digest differs from the record, and a missing record.
TEST_F(FRPCInstallTest, ACachedClientThatIsNotRunnableOrNotTheRecordedOneIsReplaced) {
  ASSERT_TRUE(ensure());
  fs::permissions(installed(), fs::perms(0600));
  ASSERT_TRUE(ensure());
  EXPECT_EQ(release_.ArchiveRequests(), 2) << "no execute bit";
  EXPECT_EQ(testsupport::ModeOf(installed()), 0700u);

  testsupport::WriteFileText(installed(), "#!/bin/sh\necho changed\n");
  fs::permissions(installed(), fs::perms(0700));
  ASSERT_TRUE(ensure());
  EXPECT_EQ(release_.ArchiveRequests(), 3) << "another digest";
  EXPECT_EQ(testsupport::ReadFileText(installed()), kClient);

  fs::remove(installed().string() + ".sha256");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(release_.ArchiveRequests(), 4) << "no record";
}

TEST_F(FRPCInstallTest, ARecordEndingInALineFeedIsTheRecordedDigest) {
  ASSERT_TRUE(ensure());
  // A record ending in "\n" or "\r\n" still matches the client's digest, so there is no download.
  for (const char* ending : {"\n", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(ending));
    testsupport::WriteFileText(installed().string() + ".sha256", base::SHA256Hex(kClient) + ending);
    ASSERT_TRUE(ensure());
    EXPECT_EQ(release_.ArchiveRequests(), 1) << "the client is used as it is";
  }
}

TEST_F(FRPCInstallTest, ADownloadEndsWithItsCall) {
  auto [ctx, cancel] = base::Scoped(base::WithCancel(base::Context::Background()));
  // The init-capture copies the structured binding, which a plain lambda capture cannot name
  // before C++20.
  auto download = std::async(std::launch::async, [this, ctx = ctx] {
    return mcpserve::downloadFRPCArchive(ctx, client_, release_.URL("/stalled"), 1 << 20);
  });
  // Cancels only once the server holds the request, so the cancellation hits a download already in
  // progress.
  release_.WaitStalled();
  cancel.Cancel();
  auto ended = download.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "download frpc: context canceled");
}

// A symlink at the client's path is refused before any request, even though its target holds the
// right content.
TEST_F(FRPCInstallTest, ACachedLinkIsRefused) {
  testsupport::WriteFileText(cache_.path() / "elsewhere", kClient);
  fs::create_symlink(cache_.path() / "elsewhere", installed());
  EXPECT_EQ(ensure().error().message(), "refusing to use frpc symlink: " + installed().string());
  EXPECT_EQ(release_.ArchiveRequests(), 0);
}

// A digest mismatch installs nothing. A list without this archive's line is refused by name. A 404
// for the list reports its status.
TEST_F(FRPCInstallTest, AnArchiveWithoutItsDigestIsNotUnpacked) {
  release_.SetArchive(archive("#!/bin/sh\necho tampered\n"));
  auto mismatch = ensure();
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "frpc archive SHA-256 digest " +
                                            base::SHA256Hex(archive("#!/bin/sh\necho tampered\n")) +
                                            " does not match " + base::SHA256Hex(archive(kClient)));
  EXPECT_FALSE(fs::exists(installed()));

  release_.SetChecksums("0000  frp_0.61.1_darwin_arm64.tar.gz\n");
  EXPECT_EQ(ensure().error().message(),
            "no SHA-256 digest is published for frp_0.61.1_linux_amd64.tar.gz");
  release_.SetChecksums("");
  EXPECT_EQ(ensure().error().message(), "frpc download failed with status 404");
  // The cache folder is left with no entries, so no partial download or temporary file stays
  // behind.
  EXPECT_EQ(testsupport::DirEntries(cache_.path()), std::vector<std::string>{});
}

// With a pinned digest for the archive name, the checksum list is never fetched. A pinned digest
// that does not match fails even when the published list would agree.
TEST_F(FRPCInstallTest, APinnedDigestIsCheckedInsteadOfTheList) {
  release_.SetChecksums("");
  source_.PinnedDigests = {{source_.Layout.ArchiveName, base::SHA256Hex(archive(kClient))}};
  ASSERT_TRUE(ensure());
  EXPECT_EQ(release_.ChecksumRequests(), 0);

  // Removed so the next ensure must download instead of reusing the cached client.
  fs::remove(installed());
  source_.PinnedDigests = {{source_.Layout.ArchiveName, std::string(64, '0')}};
  release_.SetChecksums(base::SHA256Hex(archive(kClient)) + "  " + source_.Layout.ArchiveName);
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().ends_with(" does not match " + std::string(64, '0')));
}

TEST_F(FRPCInstallTest, DownloadsFollowRedirectsWithinTheirLimit) {
  auto moved = mcpserve::downloadFRPCArchive(base::Context::Background(), client_,
                                             release_.URL("/moved"), 1 << 20);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_TRUE(moved->find(source_.Layout.ArchiveName) != std::string::npos);
  // The archive is larger than 10 bytes, so the cap ends the download with that limit named in the
  // error.
  auto bounded = mcpserve::downloadFRPCArchive(base::Context::Background(), client_,
                                               source_.Layout.DownloadURL(), 10);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error().message(), "frpc archive exceeds the 10-byte download limit");
}

}  // namespace
