/*
 * Lists the machine's link-layer interfaces and picks a 48-bit node from them, or makes a random
 * node when none fits. SystemInterfaces walks the getifaddrs list and keeps only the entries that
 * linkAddress accepts (AF_LINK on Apple, AF_PACKET elsewhere), ordered by interface index.
 * nodeFromInterfaces filters and ranks those addresses. hardwareNode tries that path first and
 * falls back to randomNode, and both paths turn six bytes into a number through bigEndian.
 */
#include "fw/machineid/hardware_node.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#if defined(__APPLE__)
#include <net/if_dl.h>
#include <sys/random.h>
#else
#include <linux/if_packet.h>
#endif

namespace machineid {
namespace {

// Treats the first byte as the highest, so the bytes 02 00 00 00 00 01 give 0x020000000001. The
// caller must supply at least six readable bytes.
std::uint64_t bigEndian(const unsigned char* bytes) {
  std::uint64_t node = 0;
  for (int i = 0; i < 6; ++i) node = (node << 8) | bytes[i];
  return node;
}

// The link-layer address and index of an entry, when it is a link-layer entry.
bool linkAddress(const ifaddrs& entry, std::string& address, unsigned& index) {
  if (entry.ifa_addr == nullptr) return false;
#if defined(__APPLE__)
  if (entry.ifa_addr->sa_family != AF_LINK) return false;
  const auto* link = reinterpret_cast<const sockaddr_dl*>(entry.ifa_addr);
  address.assign(LLADDR(link), link->sdl_alen);
  index = link->sdl_index;
#else
  if (entry.ifa_addr->sa_family != AF_PACKET) return false;
  const auto* link = reinterpret_cast<const sockaddr_ll*>(entry.ifa_addr);
  // sll_halen is clamped to the size of sll_addr, so the copy is limited to that array whatever
  // length the kernel reports.
  std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof(link->sll_addr));
  address.assign(reinterpret_cast<const char*>(link->sll_addr), length);
  index = static_cast<unsigned>(link->sll_ifindex);
#endif
  return true;
}

}  // namespace

std::vector<NetInterface> SystemInterfaces() {
  ifaddrs* list = nullptr;
  // When listing fails there is no list to free, and the caller gets no interfaces.
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::pair<unsigned, NetInterface>> indexed;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    std::string address;
    unsigned index = 0;
    if (!linkAddress(*entry, address, index)) continue;
    // An entry without a name is kept under an empty name instead of being dropped.
    indexed.push_back({index, NetInterface{.Name = entry->ifa_name ? entry->ifa_name : "",
                                           .Loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0,
                                           .HardwareAddress = std::move(address)}});
  }
  ::freeifaddrs(list);
  // stable_sort keeps the getifaddrs order among entries that share an index, so the result is
  // deterministic for a given listing.
  std::stable_sort(indexed.begin(), indexed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NetInterface> interfaces;
  for (auto& [index, interface] : indexed) interfaces.push_back(std::move(interface));
  return interfaces;
}

std::optional<std::uint64_t> nodeFromInterfaces(const std::vector<NetInterface>& interfaces) {
  std::optional<std::uint64_t> firstLocal;
  for (const NetInterface& interface : interfaces) {
    if (interface.Loopback || interface.HardwareAddress.size() != 6) continue;
    const auto* bytes = reinterpret_cast<const unsigned char*>(interface.HardwareAddress.data());
    std::uint64_t node = bigEndian(bytes);
    if (node == 0) continue;
    // A universally administered address returns at once, while a locally administered one is only
    // remembered, first seen first. For example, given 02:… and then 00:1b:…, the second one is
    // returned.
    if ((bytes[0] & 0x02) == 0) return node;
    if (!firstLocal) firstLocal = node;
  }
  return firstLocal;
}

std::uint64_t randomNode() {
  std::array<unsigned char, 6> bytes{};
  if (::getentropy(bytes.data(), bytes.size()) != 0) {
    // getentropy fails only without a kernel random source; random_device then still
    // gives a node that differs from run to run.
    std::random_device device;
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(device());
  }
  // Because the first byte is now odd and is the highest byte, the node is always at least
  // 0x010000000000.
  bytes[0] |= 0x01;
  return bigEndian(bytes.data());
}

std::uint64_t hardwareNode() {
  if (std::optional<std::uint64_t> node = nodeFromInterfaces(SystemInterfaces())) return *node;
  return randomNode();
}

}  // namespace machineid
