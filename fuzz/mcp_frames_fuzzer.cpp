// The MCP server's whole read side on arbitrary client bytes: framing under a small
// frame limit, request parsing, the handshake, listings, cancellations and `tools/call`
// up to its argument check (there is no handler, so no tool runs).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/concurrency/context.h"
#include "mcpserve/protocol/server.h"
#include "mcpserve/protocol/stream.h"

namespace fuzz {
namespace {

// The client's bytes, handed out a few at a time; the end is either the end of input or
// a read failure. Waits for input alternately find some and time out, so that frames are
// read both into a kept buffer and into one given back.
class chunkedInput final : public mcpserve::Input {
 public:
  chunkedInput(std::string bytes, std::size_t chunkBytes, bool failAtEnd)
      : bytes_(std::move(bytes)), chunkBytes_(chunkBytes), failAtEnd_(failAtEnd) {}

  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    if (offset_ == bytes_.size() && failAtEnd_) return base::Fail(base::New("read failed"));
    std::size_t count = std::min({size, chunkBytes_, bytes_.size() - offset_});
    std::copy_n(bytes_.data() + offset_, count, buffer);
    offset_ += count;
    return count;
  }

  bool WaitReadable(std::chrono::milliseconds) override {
    quiet_ = !quiet_;
    return !quiet_;
  }

 private:
  const std::string bytes_;
  const std::size_t chunkBytes_;
  const bool failAtEnd_;
  std::size_t offset_ = 0;
  bool quiet_ = false;
};

class discardingOutput final : public mcpserve::Output {
 public:
  base::Error Write(std::string_view) override { return nullptr; }
};

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto maxFrameBytes = provider.ConsumeIntegralInRange<std::int64_t>(1, 2048);
  const auto chunkBytes = provider.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const bool failAtEnd = provider.ConsumeBool();
  fuzz::chunkedInput input(provider.ConsumeRemainingBytesAsString(), chunkBytes, failAtEnd);
  fuzz::discardingOutput output;
  auto server = mcpserve::New(&input, &output, &output, /*handler=*/nullptr, maxFrameBytes,
                              /*maxInflight=*/4);
  if (!server) std::abort();                            // The built-in catalogue is always good.
  (void)(*server)->Serve(base::Context::Background());  // Either ending is fine here.
  return 0;
}
