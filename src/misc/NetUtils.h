// Facts about this machine's network interfaces, read from sysfs (its serial ports: common/SerialPorts.h).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/SerialPorts.h"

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

}  // namespace velm
