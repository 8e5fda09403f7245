// The 48-bit hardware node behind the fallback machine id: the first usable network
// hardware address, preferring universally administered ones, else a random node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace machineid {

struct NetInterface {
  std::string Name{};
  bool Loopback = false;
  std::string HardwareAddress{};  // Raw bytes; any length.
};

// The network interfaces in the platform's order (by interface index); none when
// they cannot be listed.
std::vector<NetInterface> SystemInterfaces();

// Skips loopback interfaces, addresses that are not exactly 6 bytes and all-zero
// addresses; gives the first remaining address whose locally-administered bit (0x02
// of the first byte) is clear, else the first locally administered one, read as a
// big-endian number. nullopt when none remains.
std::optional<std::uint64_t> nodeFromInterfaces(const std::vector<NetInterface>& interfaces);

// Six random bytes from the system's random source with the multicast bit (0x01 of
// the first byte) set, so the node can never be a real hardware address.
std::uint64_t randomNode();

// nodeFromInterfaces(SystemInterfaces()), else randomNode().
std::uint64_t hardwareNode();

}  // namespace machineid
