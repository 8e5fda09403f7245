#include "cmd/quorbel-worker-next/mcp_serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/processes/signals.h"
#include "base/sprintf.h"
#include "base/system/free_memory.h"
#include "cmd/quorbel-worker-next/config/mcp_config.h"
#include "mcpserve/backend_handler.h"
#include "mcpserve/protocol/server.h"

namespace cmd {
namespace {

// The request threads take turns at work on inputs of megabytes (a call's body, a reply's
// value), a few at a time, and hold them briefly: sharing two arenas, they reuse what the
// last one freed, and blocks of this size or more go back to the system when freed.
constexpr int kAllocatorArenas = 2;
constexpr std::size_t kMappedBlockBytes = 128 << 10;

// A client's frames of a megabyte come through a pipe in a read or two rather than in
// sixteen of its usual 64 KiB, each a wake-up of the reader and the writer.
constexpr int kInputPipeBytes = 1 << 20;

// Widens the pipe `fd` reads from to kInputPipeBytes where the system allows it; a file,
// a terminal or a socket, a pipe as wide already, or a limit below it is left as it is.
void widenInputPipe(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  if (::fcntl(fd, F_GETPIPE_SZ) >= kInputPipeBytes) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, kInputPipeBytes);  // Refused above the user's limit.
}

}  // namespace

base::Error runMCPServe(const base::Context& ctx, mcpserve::Input& input, mcpserve::Output& output,
                        mcpserve::Output& diagnostics) {
  mcpLocalConfig config = TRY(loadMCPConfig());
  std::error_code ec;
  std::filesystem::path workDir = std::filesystem::current_path(ec);
  if (ec) return base::Errorf("get current directory: %s", ec.message());
  auto handler = TRY(mcpserve::NewBackendHandler(
      {.BaseURL = config.APIURL, .Token = config.Token, .WorkDir = workDir.string()}));
  auto server = TRY(mcpserve::New(&input, &output, &diagnostics, handler.get(), 0, 0));
  return server->Serve(ctx);
}

base::Error mcpServe() {
  base::ShareFreedMemory(kAllocatorArenas, kMappedBlockBytes);
  base::IgnoreSIGPIPE();
  auto signals = TRY(base::NotifyContext::Install(base::Context::Background()));
  widenInputPipe(STDIN_FILENO);
  mcpserve::FdInput input(STDIN_FILENO);
  mcpserve::FdOutput output(STDOUT_FILENO);
  mcpserve::LogOutput diagnostics;
  return runMCPServe(signals->Ctx(), input, output, diagnostics);
}

}  // namespace cmd
