// A serial port on termios: the line settings, and the modem control lines. Plain functions on a
// descriptor; the session (SerialHandler) owns the descriptor through the device I/O context.
#pragma once

#include <string>

namespace velm {

enum class TParity { None, Odd, Even, Mark, Space };
enum class TStopBits { One, OneAndHalf, Two };
enum class TFlowControl { None, Software, Hardware };

struct TSerialParams {
  long BaudRate = 9600;  // any positive rate; rates without a Bnnn constant are set as a custom rate
  int DataBits = 8;      // 5 to 8
  TParity Parity = TParity::None;
  TStopBits StopBits = TStopBits::One;
  TFlowControl FlowControl = TFlowControl::None;
};

// Applies params to an open port (OpenSerialDevice, common/SerialPortOpen.h) in raw mode and raises DTR
// and RTS (a device without modem lines, such as a pseudo-terminal, takes the rest all the same). false
// with a text in error when the port refuses a setting.
bool ConfigureSerialPort(int fd, const TSerialParams& params, std::string& error);

// Modem lines, one of TIOCM_RTS / TIOCM_DTR (set) or TIOCM_CTS / TIOCM_DSR (get). 0 on success, else the
// errno (ENOTTY: the device has no modem lines, as with pseudo-terminals).
int SetModemLine(int fd, int line, bool on);
int GetModemLine(int fd, int line, bool& on);

// The page's text for a modem line call that failed with errno error.
std::string ModemLineError(const char* line, int error);

}  // namespace velm
