/*
 * Works out the machine id by trying, in turn, an environment override, an id kept in a file under
 * the home folder, a hardware address that it then keeps in that file, and the host name. The host
 * name and the hardware addresses come through machineIDSources so tests can replace them. The
 * file is read with readSafeFile under a size limit and written with safeWriteFile.
 */
#include "mcpserve/skills/machine_id.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/system/path.h"
#include "base/text/hex.h"
#include "base/text/strings.h"
#include "fw/machineid/hardware_node.h"
#include "mcpserve/backend/identity.h"
#include "mcpserve/files/safe_write.h"

namespace mcpserve {
namespace {

constexpr std::size_t kMachineIDFileLimit = 4096;

std::string systemHostName() {
  std::array<char, 256> name{};
  // The array starts zeroed and one byte is held back from gethostname, so the text stays
  // terminated even when the name fills the buffer. A failed call gives "".
  if (::gethostname(name.data(), name.size() - 1) != 0) return "";
  return name.data();
}

std::string hostName(const machineIDSources& sources) {
  return sources.HostName ? sources.HostName() : systemHostName();
}

}  // namespace

std::vector<std::string> interfacesWithHardwareAddress() {
  std::vector<std::string> addresses;
  for (const machineid::NetInterface& interface : machineid::SystemInterfaces()) {
    const std::string& address = interface.HardwareAddress;
    // Only 6-byte addresses with at least one nonzero byte count.
    if (address.size() == 6 &&
        std::any_of(address.begin(), address.end(), [](char b) { return b != 0; }))
      addresses.push_back(address);
  }
  return addresses;
}

std::string machineID(const machineIDSources& sources) {
  if (std::string given = trimmedEnvironment("QUORBEL_MACHINE_ID"); !given.empty()) return given;
  std::string home = trimmedEnvironment("HOME");
  if (home.empty()) return hostName(sources);
  std::string path = base::JoinPath({home, ".quorbel", "machine_id"});
  // The result is a failure, an empty optional for a missing file, or the file's text. A missing
  // or blank file falls through to seeding from a hardware address.
  auto kept = readSafeFile(path, kMachineIDFileLimit);
  // A link, a folder or anything unreadable there is left alone.
  if (!kept) return hostName(sources);
  if (*kept && !base::TrimSpace(**kept).empty()) return std::string(base::TrimSpace(**kept));
  std::vector<std::string> addresses = sources.HardwareAddresses();
  if (addresses.empty()) return hostName(sources);
  // Six bytes give 12 hexadecimal digits: 00 1a 2b 3c 4d 5e becomes 001a2b3c4d5e.
  std::string id = base::HexEncode(addresses.front());
  // A failed write costs only that the next call works the id out again, to the same value.
  [[maybe_unused]] base::Error notKept = safeWriteFile(path, id, 0600);
  return id;
}

}  // namespace mcpserve
