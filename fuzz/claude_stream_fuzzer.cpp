// The claude agent's stream-json output, cut into lines as its read loop cuts it, each
// line decoded as an event and a "result" line read for how its turn ended.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/agent_output.h"
#include "velmorrow/claude/stream/event_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const auto chunkBytes = provider.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const std::string output = provider.ConsumeRemainingBytesAsString();
  namespace stream = velmorrow::claude::stream;
  fuzz::forEachLine(output, chunkBytes, [](std::string_view line) {
    base::Result<stream::decodedLine> decoded = stream::decodeLine(line);
    if (decoded && decoded->event.Type == "result") (void)stream::resultOutcome(decoded->value);
  });
  return 0;
}
