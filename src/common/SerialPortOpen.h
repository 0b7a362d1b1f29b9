// Opening a serial port that a page names: the one place for serial sessions and the serial print target.
// It decides which device the name stands for and whether a page may have it, and takes the port for this
// opener alone, so that a session and a print job never interleave bytes on one port.
//
// A page names a port as "COM<n>" (the n-th real serial port of this machine, in the order of
// ListSerialPorts), as a device path ("/dev/ttyUSB0") or as a bare device name ("ttyUSB0"). Only real
// serial ports and pseudo-terminal slaves (the usual stand-in for a serial port, e.g. a socat link to a
// remote device) may be opened; any other file, device or terminal is refused, so a page can never reach a
// disk, the console or the agent's own terminal through a port name. A pseudo-terminal is refused too while
// it is someone's terminal: the controlling terminal of a session, or held open by another process that
// does not also hold its master side (a shell, an editor, a login). A bare pseudo-terminal made for a
// device bridge (socat, a test) is held by the process that made it, master and slave, and opens.
#pragma once

#include <filesystem>
#include <string>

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

// Resolves name as described above. Reads sysfs and stats the device; never opens anything.
TPortResolution ResolveSerialPort(const std::string& name, const std::filesystem::path& sysfs = "/sys",
                                  const std::filesystem::path& dev = "/dev");

// Whether the pseudo-terminal slave device (its device number) is some session's controlling terminal,
// or is open in a process other than this one that does not also hold its master. Reads proc (the
// processes of other users whose descriptors cannot be read count by their controlling terminal only;
// their terminals are not this user's to open anyway).
bool PseudoTerminalInUse(unsigned long long device, const std::filesystem::path& proc = "/proc");

// An open port descriptor, closed (with its lock) when the object goes.
class TPortFd {
 public:
  TPortFd() = default;
  explicit TPortFd(int fd) : fd_(fd) {}
  ~TPortFd();
  TPortFd(TPortFd&& other) noexcept : fd_(other.Release()) {}
  TPortFd& operator=(TPortFd&& other) noexcept;
  TPortFd(const TPortFd&) = delete;
  TPortFd& operator=(const TPortFd&) = delete;
  int Get() const { return fd_; }
  // Hands the descriptor (and its lock) over to the caller.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct TSerialOpen {
  enum Outcome {
    Opened,   // fd holds the port, for this opener alone
    Missing,  // nothing there (yet): may appear
    Busy,     // another opener holds the port
    Refused,  // not a serial port, or a terminal in use (see above): never opened
    Denied,   // this user may not open it
  };
  Outcome outcome = Missing;
  TPortFd fd;
  std::string path;    // the device, once resolved
  std::string reason;  // why it did not open, for the event log and the page
};

// Resolves name and opens the device for reading and writing, non-blocking, without making it the
// controlling terminal, and exclusively: an exclusive flock that every opener of this module takes and
// that other programs respect (even as root), and TIOCEXCL. No line settings are applied. Never blocks.
TSerialOpen OpenSerialDevice(const std::string& name, const std::filesystem::path& sysfs = "/sys",
                             const std::filesystem::path& dev = "/dev",
                             const std::filesystem::path& proc = "/proc");

}  // namespace velm
