// Which device a page's port name may open. A page names a port as "COM<n>" (the n-th real serial port of
// this machine, in the order of ListSerialDevices), as a device path ("/dev/ttyUSB0") or as a bare device
// name ("ttyUSB0"). Only real serial ports and pseudo-terminal slaves (the usual stand-in for a serial port,
// e.g. a socat link to a remote device) may be opened: any other file, device or terminal is refused, so a
// page can never reach a disk, the console or the agent's own terminal through a port name.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velm {

struct TPortResolution {
  enum Kind {
    Device,   // path names a device that may be opened
    Missing,  // nothing there (yet): a port that may still appear, worth retrying
    Refused,  // something there that is not a serial port: never opened
  };
  Kind kind = Missing;
  std::string path;
};

// The device paths of the real serial ports (sysfs links the tty to a device and, for ports of the serial
// core, the UART type is not 0), ordered by name with numbers compared by value (ttyS2 before ttyS10).
// Only ports whose node exists under dev are listed. sysfs and dev are the mount points (tests use trees).
std::vector<std::string> ListSerialDevices(const std::filesystem::path& sysfs = "/sys",
                                           const std::filesystem::path& dev = "/dev");

// Resolves name as described above. Reads sysfs and stats the device; never opens anything.
TPortResolution ResolveSerialPort(const std::string& name, const std::filesystem::path& sysfs = "/sys",
                                  const std::filesystem::path& dev = "/dev");

}  // namespace velm
