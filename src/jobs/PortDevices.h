// Opening the printer ports that a page names. Only real devices of the right class are opened: a parallel
// port is an lp character device, a serial port a tty. "LPTn" / "COMn" name the n-th such device of this
// machine (in name order, numbers by value); a /dev path names a device directly. Anything else (a
// regular file, a device of another class, a name outside /dev) counts as a port that cannot be opened.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velm {

// The machine's parallel (lp, usb lp) and serial (tty with hardware behind it) device paths, in order.
std::vector<std::string> ListParallelDevices(const std::filesystem::path& sysfs = "/sys");
std::vector<std::string> ListSerialDevices(const std::filesystem::path& sysfs = "/sys");

// Opens the parallel port for writing; -1 (errno set) when it cannot be opened or is no parallel device.
int OpenParallelPort(const std::string& name);
// Opens the serial port for reading and writing without becoming its controlling terminal, in blocking
// mode; -1 when it cannot be opened or is not a tty.
int OpenSerialPort(const std::string& name);

}  // namespace velm
