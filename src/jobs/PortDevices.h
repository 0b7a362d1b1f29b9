// Opening the parallel printer ports that a page names (serial ports open through common/SerialPortOpen.h,
// as for serial sessions). Only lp character devices are opened: "LPTn" names the n-th such device of this
// machine (in name order, numbers by value); a /dev path names a device directly. Anything else (a regular
// file, a device of another class, a name outside /dev) counts as a port that cannot be opened.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velm {

// The machine's parallel (lp, usb lp) device paths, in order.
std::vector<std::string> ListParallelDevices(const std::filesystem::path& sysfs = "/sys");

// Opens the parallel port for writing; -1 (errno set) when it cannot be opened or is no parallel device.
int OpenParallelPort(const std::string& name);

}  // namespace velm
