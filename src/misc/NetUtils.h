// Facts about this machine's network interfaces and serial devices, read from sysfs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velm {

class TNetUtils {
 public:
  // The MAC address of the first interface, in interface index order, that is Ethernet or IEEE 802.11
  // (ARPHRD_ETHER, which Linux also uses for wireless LAN, or ARPHRD_IEEE80211), whose operational state
  // is "up" and that has sent bytes: each address byte as two lower-case hexadecimal digits, joined by
  // ":". Empty when no interface qualifies or sysfs cannot be read. sysfs is the mount point (tests point
  // it at a prepared tree).
  static std::string GetMACAddress(const std::filesystem::path& sysfs = "/sys");
};

// The device paths of this machine's real serial ports, in a stable order (by name, numbers compared by
// value: ttyS2 before ttyS10). A tty counts when sysfs links it to a device and, for ports of the serial
// core, its UART type is not 0 (the placeholders ttyS0-ttyS31 that the 8250 driver registers without
// hardware). Only ports whose node exists under dev are listed.
std::vector<std::string> ListSerialPorts(const std::filesystem::path& sysfs = "/sys",
                                         const std::filesystem::path& dev = "/dev");

}  // namespace velm
