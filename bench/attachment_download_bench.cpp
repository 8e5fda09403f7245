// A 25 MiB attachment downloaded from the fake backend on loopback into a file, beside
// the bare rate of writing the same bytes into a file of the same folder (64 KiB
// writes, then a rename), measured in the same run: the download should run at about
// the speed of the disk, not at a few MB/s.
// Writes into $QUORBEL_BENCH_DIR, else a temporary folder in the working directory.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_dir.h"
#include "bench_ratio.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/concurrency/context.h"
#include "base/system/fd.h"
#include "support/fake_backend/fake_backend_server.h"
#include "workerhttp/client.h"
#include "workerhttp/request/attachment_download.h"

namespace {

const std::string& attachment() {
  static const std::string bytes(workerhttp::kAttachmentLimit, 'a');
  return bytes;
}

void BM_DownloadAttachment(benchmark::State& st) {
  std::filesystem::path dir = benchdir::Make("download-bench");
  auto server = fakebackend::FakeBackendServer::Start();
  if (!server) std::abort();
  (*server)->State().PutFile("f1", attachment());
  workerhttp::ClientConfig config;
  config.BaseURL = (*server)->URL();
  config.Token = "account-token";
  auto client = workerhttp::Client::New(config);
  if (!client) std::abort();
  const base::Context ctx = base::Context::Background();
  const std::filesystem::path dest = dir / "attachment.bin";
  for (auto _ : st) {
    if ((*client)->DownloadAttachment(ctx, "f1", dest)) std::abort();
  }
  st.SetBytesProcessed(st.iterations() * workerhttp::kAttachmentLimit);
  (*client).reset();
  (*server)->Stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DownloadAttachment)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_BareWrite(benchmark::State& st) {
  std::filesystem::path dir = benchdir::Make("download-bench");
  const std::string part = (dir / "attachment.bin.part").string();
  const std::string dest = (dir / "attachment.bin").string();
  constexpr std::size_t kChunk = 64 << 10;
  std::string_view bytes = attachment();
  for (auto _ : st) {
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t at = 0; at < bytes.size(); at += kChunk)
      if (base::WriteAll(fd, bytes.substr(at, kChunk))) std::abort();
    if (::close(fd) != 0 || ::rename(part.c_str(), dest.c_str()) != 0) std::abort();
  }
  st.SetBytesProcessed(st.iterations() * workerhttp::kAttachmentLimit);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  return benchratio::RunAndCompare(argc, argv,
                                   {{"BM_DownloadAttachment/min_time:2.000/real_time",
                                     "BM_BareWrite/min_time:2.000/real_time"}});
}
