// The raw machine id `mcp-serve` sends with a workspace resolution: the one the
// environment gives, else the one kept in ~/.quorbel/machine_id (seeded from a network
// hardware address), else the host name. The worker's own registration hashes its id
// elsewhere; this value goes out raw.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mcpserve {

// The 6-byte hardware addresses of the network interfaces (raw bytes), in the system's
// interface order; all-zero ones (a loopback's) are no address. None when the interfaces
// cannot be listed.
std::vector<std::string> interfacesWithHardwareAddress();

// What the machine id falls back on, replaceable in tests.
struct machineIDSources {
  std::function<std::vector<std::string>()> HardwareAddresses = interfacesWithHardwareAddress;
  std::function<std::string()> HostName;  // Null: the system's host name.
};

// QUORBEL_MACHINE_ID trimmed, when set. Otherwise the trimmed content of
// $HOME/.quorbel/machine_id, read without following links; when that is missing or blank,
// the first hardware address as 12 lower-case hexadecimal digits, written there (0600,
// folder 0700, no line feed) for the next call. Otherwise (no home, a link or anything
// unreadable there, no address) the host name, possibly "". Never fails; computed afresh
// at each call. Blocks on the file system.
std::string machineID(const machineIDSources& sources = {});

}  // namespace mcpserve
