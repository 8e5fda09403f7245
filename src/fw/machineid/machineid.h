// The machine id the worker registers, and the digest of the kernel boot id. When
// the platform offers no machine identity, a fallback id is kept in
// ~/.quorbel/machine_id.
#pragma once

#include <string>
#include <string_view>

namespace machineid {

struct Resolved {
  std::string MachineID{};     // 64 lower-case hexadecimal digits.
  std::string BootIDDigest{};  // 64 lower-case hexadecimal digits, or empty.
  bool operator==(const Resolved&) const = default;
};

// Finds the raw machine id (QUORBEL_MACHINE_ID; on Linux /etc/machine-id, then
// /var/lib/dbus/machine-id; on macOS the platform UUID from ioreg; else the fallback
// id) and hashes it, and on Linux hashes the kernel boot id. Never fails: a source
// that fails is skipped. Blocks for file reads and, on macOS, one ioreg run bounded
// by a deadline. Safe from any thread.
Resolved Resolve();

// The SHA-256 of "quorbel-machine-v1", a zero byte and raw, in hexadecimal.
std::string MachineIDOf(std::string_view raw);
// The SHA-256 of "quorbel-boot-v1", a zero byte and bootID, in hexadecimal.
std::string BootIDDigestOf(std::string_view bootID);

// The fallback raw id: the trimmed content of ~/.quorbel/machine_id when it is not
// blank; otherwise the hardware node as 12 hexadecimal digits, written there first
// (folder 0700, file 0600, atomically) and read back. Without a home folder, or when
// the folder or file cannot be written, the candidate is returned unwritten. Never
// fails.
std::string cliMachineID();

}  // namespace machineid
