// The backend's poll reply body, in either of its shapes, through the worker's decoder.
#include <cstdint>
#include <string_view>

#include "workerhttp/execution/poll_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)workerhttp::DecodePollReply(body);  // A refusal is a fine answer.
  return 0;
}
