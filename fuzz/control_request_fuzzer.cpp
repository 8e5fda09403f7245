// A Manager's request line through the control channel's parser and the checks the
// server makes before any operation runs.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "workercontrol/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  base::Result<workercontrol::message> request = workercontrol::decodeMessage(line);
  if (!request) return 0;
  // A fixed clock keeps runs reproducible: 2026-01-01T00:00:00Z.
  const base::Time now{std::chrono::milliseconds(1767225600000)};
  (void)workercontrol::meetsFieldRules(*request, now);
  (void)workercontrol::knownOperation(request->Operation);
  (void)workercontrol::fingerprint(*request);
  return 0;
}
