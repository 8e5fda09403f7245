/*
 * Resolves the machine identity by trying raw sources in a fixed order and hashing the first that
 * answers with a domain prefix. rawMachineID tries the environment override, then the Linux id
 * files, then the macOS ioreg UUID, then cliMachineID's stored or hardware-based fallback. Resolve
 * hashes the winner and, on Linux only, adds the boot-id digest. Every platform access goes
 * through Ops(), so replacing those slots steers each branch.
 */
#include "fw/machineid/machineid.h"

#include <chrono>
#include <optional>

#include "base/concurrency/context.h"
#include "base/sprintf.h"
#include "base/system/folders.h"
#include "base/system/hash.h"
#include "base/system/path.h"
#include "base/text/strings.h"
#include "fw/atomicio/atomicio.h"
#include "fw/machineid/ioreg.h"
#include "fw/machineid/operations.h"

namespace machineid {
namespace {

// ioreg normally answers at once; the bound only keeps a wedged ioreg from hanging
// start-up, at the price of falling back to another source for that run.
constexpr auto kIoregTimeout = std::chrono::seconds(10);

std::string digest(std::string_view prefix, std::string_view value) {
  std::string input(prefix);
  // The zero byte separates prefix from value, so prefix "a" with value "bc" hashes differently
  // from prefix "ab" with value "c".
  input.push_back('\0');
  input.append(value);
  return base::SHA256Hex(input);
}

// The trimmed content of a file; nullopt when it is unreadable or blank.
std::optional<std::string> readTrimmed(const std::string& path) {
  base::Result<std::string> content = Ops().ReadFile(path);
  if (!content) return std::nullopt;
  std::string_view trimmed = base::TrimSpace(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> platformUUID() {
  // The deadline is taken from Background, not from a caller's context, and cancel releases it
  // when the function returns.
  auto [ctx, cancel] = base::Scoped(base::WithTimeout(base::Context::Background(), kIoregTimeout));
  base::Result<std::string> output =
      Ops().Output(ctx, {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"});
  if (!output) return std::nullopt;
  std::optional<std::string> uuid = platformUUIDFromIoreg(*output);
  // An empty UUID is treated as no answer, so the next source is tried.
  if (!uuid || uuid->empty()) return std::nullopt;
  return uuid;
}

std::string rawMachineID() {
  if (std::optional<std::string> env = Ops().LookupEnv("QUORBEL_MACHINE_ID")) {
    std::string_view trimmed = base::TrimSpace(*env);
    // A blank override is skipped rather than hashed.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  std::string os = Ops().OS();
  if (os == "linux") {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
      if (std::optional<std::string> id = readTrimmed(path)) return *id;
  }
  if (os == "darwin") {
    if (std::optional<std::string> uuid = platformUUID()) return *uuid;
  }
  return cliMachineID();
}

}  // namespace

std::string MachineIDOf(std::string_view raw) { return digest("quorbel-machine-v1", raw); }

std::string BootIDDigestOf(std::string_view bootID) { return digest("quorbel-boot-v1", bootID); }

std::string cliMachineID() {
  base::Result<std::string> home = Ops().HomeDir();
  // %012x zero-pads the node, so node 0x1b2c becomes "000000001b2c".
  std::string candidate = base::Sprintf("%012x", Ops().HardwareNode());
  if (!home || home->empty()) return candidate;
  std::string dir = base::JoinPath({*home, ".quorbel"});
  std::string path = base::JoinPath({dir, "machine_id"});
  // A non-blank stored id wins over the current hardware node, so a change of network hardware
  // does not change the id.
  if (std::optional<std::string> existing = readTrimmed(path)) return *existing;
  // A truthy error means the folder could not be made, and the candidate is returned without being
  // stored.
  if (base::MakeFolders(dir, 0700)) return candidate;
  if (atomicio::WriteFile(path, candidate, 0600)) return candidate;
  // Returns whatever is on disk after the write, which is the value later runs will read. Falls
  // back to the candidate only if that read fails.
  return readTrimmed(path).value_or(candidate);
}

Resolved Resolve() {
  Resolved resolved;
  resolved.MachineID = MachineIDOf(rawMachineID());
  // Off Linux, BootIDDigest stays empty.
  if (Ops().OS() != "linux") return resolved;
  if (std::optional<std::string> bootID = readTrimmed("/proc/sys/kernel/random/boot_id"))
    resolved.BootIDDigest = BootIDDigestOf(*bootID);
  return resolved;
}

}  // namespace machineid
