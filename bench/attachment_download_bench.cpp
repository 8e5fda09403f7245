// A 25 MiB attachment downloaded from the fake backend on loopback into a file, beside
// two floors measured in the same run: the bare rate of writing the same bytes into a
// file of the same folder (64 KiB writes, then a rename), and that write fed from a
// plain loopback TCP connection instead of memory (what any download here costs at
// least). The download should run at about the speed of the disk, not at a few MB/s.
// Writes into $QUORBEL_BENCH_DIR, else a temporary folder in the working directory.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_dir.h"
#include "bench_ratio.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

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

constexpr std::size_t kChunk = 64 << 10;

// Writes bytes into part, chunk by chunk as next() hands them over, then renames it.
template <typename NextChunk>
void writeFile(const std::string& part, const std::string& dest, NextChunk next) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (std::string_view chunk = next(); !chunk.empty(); chunk = next())
    if (base::WriteAll(fd, chunk)) std::abort();
  if (::close(fd) != 0 || ::rename(part.c_str(), dest.c_str()) != 0) std::abort();
}

void BM_BareWrite(benchmark::State& st) {
  std::filesystem::path dir = benchdir::Make("download-bench");
  const std::string part = (dir / "attachment.bin.part").string();
  const std::string dest = (dir / "attachment.bin").string();
  for (auto _ : st) {
    std::string_view bytes = attachment();
    writeFile(part, dest, [&bytes] {
      std::string_view chunk = bytes.substr(0, kChunk);
      bytes.remove_prefix(chunk.size());
      return chunk;
    });
  }
  st.SetBytesProcessed(st.iterations() * workerhttp::kAttachmentLimit);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A connected loopback TCP pair: {the accepted end, the connecting end}.
std::pair<base::UniqueFd, base::UniqueFd> loopbackPair() {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (::bind(listener.Get(), generic, length) != 0 || ::listen(listener.Get(), 1) != 0 ||
      ::getsockname(listener.Get(), generic, &length) != 0)
    std::abort();
  base::UniqueFd connecting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(connecting.Get(), generic, length) != 0) std::abort();
  base::UniqueFd accepted(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!accepted.Valid()) std::abort();
  return {std::move(accepted), std::move(connecting)};
}

void BM_LoopbackIntoFile(benchmark::State& st) {
  std::filesystem::path dir = benchdir::Make("download-bench");
  const std::string part = (dir / "attachment.bin.part").string();
  const std::string dest = (dir / "attachment.bin").string();
  std::string buffer(kChunk, '\0');
  for (auto _ : st) {
    auto [sending, receiving] = loopbackPair();
    std::thread sender([fd = sending.Get()] {
      if (base::WriteAll(fd, attachment())) std::abort();
      ::shutdown(fd, SHUT_WR);
    });
    writeFile(part, dest, [&buffer, fd = receiving.Get()] {
      ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got < 0) std::abort();
      return std::string_view(buffer.data(), static_cast<std::size_t>(got));
    });
    sender.join();
  }
  st.SetBytesProcessed(st.iterations() * workerhttp::kAttachmentLimit);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoopbackIntoFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  const std::string download = "BM_DownloadAttachment/min_time:2.000/real_time";
  return benchratio::RunAndCompare(argc, argv,
                                   {{download, "BM_BareWrite/min_time:2.000/real_time"},
                                    {download, "BM_LoopbackIntoFile/min_time:2.000/real_time"}});
}
