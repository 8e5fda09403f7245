/*
 * Checks how machineid picks a 48-bit hardware node. nodeFromInterfaces scans a list of
 * interfaces, randomNode draws a random node, and SystemInterfaces and hardwareNode read the real
 * machine. The table cases show the selection rules: loopback, all-zero and non-six-byte addresses
 * are skipped; the first universal address wins; and a local one is used only when no universal
 * one is present.
 */
#include "fw/machineid/hardware_node.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Builds an interface with designated initializers. The address is a raw byte string, not text.
machineid::NetInterface iface(const char* name, std::string address, bool loopback = false) {
  return {.Name = name, .Loopback = loopback, .HardwareAddress = std::move(address)};
}

// Each address is six raw bytes given with an explicit length, since several contain NUL bytes
// that would end a plain C string.
const std::string kUniversal1("\x00\x1b\x21\x3c\x4d\x5e", 6);
const std::string kUniversal2("\x10\x20\x30\x40\x50\x60", 6);
const std::string kLocal1("\x02\x42\xac\x11\x00\x02", 6);
const std::string kLocal2("\x06\x00\x00\x00\x00\x01", 6);
const std::string kZero(6, '\0');

TEST(HardwareNodeTest, ChoosesTheFirstUsableAddress) {
  struct Case {
    const char* name;
    std::vector<machineid::NetInterface> interfaces;
    std::optional<std::uint64_t> want;
  };
  // The wanted node is the six chosen bytes read in order as one number; for example, kUniversal1
  // gives 0x001b213c4d5e.
  const Case cases[] = {
      {"None", {}, std::nullopt},
      {"LoopbackSkipped", {iface("lo", kUniversal1, /*loopback=*/true)}, std::nullopt},
      {"AllZeroSkipped", {iface("eth0", kZero)}, std::nullopt},
      {"ShortAndLongSkipped",
       {iface("ib0", std::string(20, '\x11')), iface("x", std::string("\x00\x1b\x21", 3))},
       std::nullopt},
      {"FirstUniversal",
       {iface("eth0", kUniversal1), iface("eth1", kUniversal2)},
       0x001b213c4d5eULL},
      {"UniversalBeforeLocal",
       {iface("docker0", kLocal1), iface("eth0", kUniversal2)},
       0x102030405060ULL},
      {"FirstLocalWhenOnlyLocal",
       {iface("lo", kUniversal1, true), iface("veth0", kLocal1), iface("veth1", kLocal2)},
       0x0242ac110002ULL},
      {"SkippedOnesDoNotCount",
       {iface("lo", kUniversal2, true), iface("z", kZero), iface("eth0", kLocal2)},
       0x060000000001ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(machineid::nodeFromInterfaces(c.interfaces), c.want);
  }
}

TEST(HardwareNodeTest, RandomNodeHasTheMulticastBitAndChanges) {
  std::uint64_t first = machineid::randomNode();
  std::uint64_t second = machineid::randomNode();
  // Bit 40 is the lowest bit of the top byte of a 48-bit node. Both draws must have it set and
  // stay below 2^48.
  EXPECT_NE(first & (1ULL << 40), 0u);
  EXPECT_NE(second & (1ULL << 40), 0u);
  EXPECT_LT(first, 1ULL << 48);
  EXPECT_NE(first, second);
}

TEST(HardwareNodeTest, SystemInterfacesListsLoopback) {
  bool sawLoopback = false;
  for (const machineid::NetInterface& interface : machineid::SystemInterfaces())
    sawLoopback = sawLoopback || interface.Loopback;
  // Runs against the real system, which must list at least one loopback interface.
  EXPECT_TRUE(sawLoopback);
  EXPECT_LT(machineid::hardwareNode(), 1ULL << 48);
}

}  // namespace
