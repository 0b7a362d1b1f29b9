// This machine's real serial ports, read from sysfs: the one list behind "serial_ports_list", the serial
// print target and serial sessions, so that "COM<n>" names the same device everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velm {

// Whether the tty name is a real serial port: sysfs links it to a device and, for ports of the serial
// core, its UART type is not 0 (the placeholders ttyS0-ttyS31 that the 8250 driver registers without
// hardware); a ttyS port must show a readable type. Virtual terminals, pseudo-terminals and the console
// have no device behind them.
bool IsRealSerialPort(const std::filesystem::path& sysfs, const std::string& name);

// The device paths of the real serial ports, ordered by name with numbers compared by value (ttyS2 before
// ttyS10). Only ports whose node exists under dev are listed. sysfs and dev are the mount points (tests
// use prepared trees).
std::vector<std::string> ListSerialPorts(const std::filesystem::path& sysfs = "/sys",
                                         const std::filesystem::path& dev = "/dev");

}  // namespace velm
