/*
 * Puts an open terminal descriptor into raw mode with the asked line settings, then raises DTR and
 * RTS. The settings are read, changed in a local copy and written back in one call; a rate without
 * a constant in StandardSpeed follows in a second step. The modem line functions return the errno
 * value itself, which ModemLineError turns into text.
 */
#include "devices/SerialPort.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velm {

// Custom rates go through termios2 (SerialBaud.cpp): its header clashes with <termios.h>.
int SetCustomBaudRate(int fd, long rate);

namespace {

// B0 means that the rate has no constant here, such as 250000; it is a marker for the caller and
// is not set as a speed.
speed_t StandardSpeed(long rate) {
  switch (rate) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 500000:
      return B500000;
    case 576000:
      return B576000;
    case 921600:
      return B921600;
    case 1000000:
      return B1000000;
    case 1152000:
      return B1152000;
    case 1500000:
      return B1500000;
    case 2000000:
      return B2000000;
    case 2500000:
      return B2500000;
    case 3000000:
      return B3000000;
    case 3500000:
      return B3500000;
    case 4000000:
      return B4000000;
    default:
      return B0;
  }
}

std::string ErrnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

}  // namespace

bool ConfigureSerialPort(int fd, const TSerialParams& params, std::string& error) {
  // Takes its reason from errno, so it must be called right after the call that failed.
  auto fail = [&](const char* what) {
    error = ErrnoText(what, errno);
    return false;
  };
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return fail("tcgetattr");
  ::cfmakeraw(&t);
  // Everything the switches below may add is cleared first, because the port still carries its
  // previous settings: one left with two stop bits would otherwise keep CSTOPB when one is asked.
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // CLOCAL ignores the carrier line, so a device that does not raise it still works; CREAD turns
  // the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  t.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  switch (params.DataBits) {
    case 5:
      t.c_cflag |= CS5;
      break;
    case 6:
      t.c_cflag |= CS6;
      break;
    case 7:
      t.c_cflag |= CS7;
      break;
    default:
      t.c_cflag |= CS8;
      break;
  }
  switch (params.Parity) {
    case TParity::None:
      break;
    case TParity::Odd:
      t.c_cflag |= PARENB | PARODD;
      break;
    case TParity::Even:
      t.c_cflag |= PARENB;
      break;
    // Stick parity: the parity bit is always 1 (mark) or always 0 (space).
    case TParity::Mark:
      t.c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case TParity::Space:
      t.c_cflag |= PARENB | CMSPAR;
      break;
  }
  // termios knows one or two stop bits; a UART sends 1.5 when two are asked with 5 data bits, which is
  // the only word length for which 1.5 exists.
  if (params.StopBits != TStopBits::One) t.c_cflag |= CSTOPB;
  if (params.FlowControl == TFlowControl::Software) t.c_iflag |= IXON | IXOFF;
  if (params.FlowControl == TFlowControl::Hardware) t.c_cflag |= CRTSCTS;
  // A blocking read returns as soon as one byte is there, with no timer.
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  const speed_t speed = StandardSpeed(params.BaudRate);
  if (speed != B0) {
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail("tcsetattr");
  // Must come after tcsetattr, which writes the speed held in t and would undo a custom rate. For
  // 250000, t keeps the speed it was read with, and this call then replaces it.
  if (speed == B0 && SetCustomBaudRate(fd, params.BaudRate) != 0) return fail("baud rate");

  // DTR and RTS go up on open; a device without modem lines has nothing to raise.
  for (const auto& [line, name] : {std::pair{TIOCM_DTR, "DTR"}, std::pair{TIOCM_RTS, "RTS"}}) {
    const int e = SetModemLine(fd, line, true);
    if (e != 0 && e != ENOTTY && e != EINVAL) {
      // SetModemLine returned the error as its value; fail looks for it in errno.
      errno = e;
      return fail(name);
    }
  }
  return true;
}

int SetModemLine(int fd, int line, bool on) {
  int bits = line;
  // Both requests change just the bits given, so setting RTS leaves DTR as it is.
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) return errno;
  return 0;
}

int GetModemLine(int fd, int line, bool& on) {
  int bits = 0;
  if (::ioctl(fd, TIOCMGET, &bits) != 0) return errno;
  // TIOCMGET fills in the state of all modem lines at once, and the mask picks one. On failure, on
  // is left untouched.
  on = (bits & line) != 0;
  return 0;
}

std::string ModemLineError(const char* line, int error) {
  if (error == ENOTTY || error == EINVAL)
    return std::string("ComPort error: the device has no modem control lines (") + line +
           " is not available)";
  return std::string("ComPort error: ") + line + ": " + std::strerror(error);
}

}  // namespace velm
