#include "jobs/ClientPrintPrinterParser.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "common/NetAddress.h"
#include "common/SerialPortOpen.h"
#include "jobs/PortDevices.h"
#include "printing/CopyLimits.h"
#include "printing/CustomPaperSize.h"
#include "documents/FileBase.h"
#include "printing/HarPrinters.h"
#include "printing/PrintServer.h"
#include "runtime/Desktop.h"

namespace velm {

namespace {

// Closes a descriptor when the scope ends.
class TFd {
 public:
  explicit TFd(int fd = -1) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A number that fits 32 bits, or def (a key of another type counts as absent).
std::int64_t Int(const json& d, const char* key, std::int64_t def) {
  auto it = d.find(key);
  if (it == d.end() || !it->is_number()) return def;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    return v >= -2147483648.0 && v <= 2147483647.0 ? static_cast<std::int64_t>(v) : def;
  }
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > 2147483647u ? def : static_cast<std::int64_t>(u);
  }
  const auto v = it->get<std::int64_t>();
  return v < -2147483648LL || v > 2147483647LL ? def : v;
}

int OpenInput(const TJobFileInfo& info, std::uint64_t& offset, std::uint64_t& size) {
  return OpenFileData(info, offset, size);
}

// Writes the whole buffer, waiting for the device while it takes nothing for up to 30 s. false (errno set)
// when the device fails or stays stuck: the data did not go out and the job must say so.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 30000) <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
  }
  return true;
}

// Sends the file Copies times in 1024-byte chunks, each copy from its first byte.
void SendToPort(int in, std::uint64_t start, std::uint64_t size, int port, int copies,
                const std::string& portName) {
  std::vector<char> chunk(1024);
  for (int copy = 0; copy < copies; ++copy)
    for (std::uint64_t offset = 0; offset < size;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - offset));
      const ssize_t n = ::pread(in, chunk.data(), want, static_cast<off_t>(start + offset));
      if (n <= 0)
        throw std::runtime_error("Cannot read the file to print: " + std::string(std::strerror(errno)));
      // The original skips a chunk whose write fails and reports success; the page must learn that the
      // printer did not get its data.
      if (!WriteAll(port, chunk.data(), static_cast<std::size_t>(n)))
        throw std::runtime_error("Could not print to port \"" + portName + "\": " + std::strerror(errno));
      offset += static_cast<std::uint64_t>(n);
    }
}

void SelectDefaultPaper(TPrinter& device) {
  try {
    device.PaperSize().SetPaperName(device.PaperSize().DefaultPaperName());
  } catch (const EPrinter&) {
    // Falls back to the first paper, or A4; a failure here leaves the printer's own choice.
    try {
      const auto& names = device.PaperSize().PaperNames();
      device.PaperSize().SetPaperName(names.empty() ? "A4" : names.front().Name);
    } catch (const EPrinter&) {
    }
  }
}

void SelectTray(TPrinter& device, const std::string& tray) {
  try {
    if (tray.empty())
      device.SelectDefaultBin();
    else
      device.SetBinName(tray);
  } catch (const EPrinter&) {
    // Falls back to the first tray; a failure here leaves the printer's own choice.
    try {
      if (!device.Bins().empty()) device.SetBinName(device.Bins().front().Name);
    } catch (const EPrinter&) {
    }
  }
}

}  // namespace

std::unique_ptr<TClientPrintPrinterParser> TClientPrintPrinterParser::Create(const json& d) {
  auto it = d.is_object() ? d.find("type") : d.end();
  const std::int64_t type = (it != d.end() && it->is_number()) ? Int(d, "type", -1) : -1;
  switch (type) {
    case 0:
      return std::make_unique<TDefaultPrinter>();
    case 1:
      return std::make_unique<TInstalledPrinter>(d);
    case 2:
      return std::make_unique<TParallelPrinter>(d);
    case 3:
      return std::make_unique<TSerialPrinter>(d);
    case 4:
      return std::make_unique<TNetworkPrinter>(d);
    case 5:
      return std::make_unique<TUserSelectedPrinter>();
    default:
      throw std::runtime_error("ClientPrintJob parsing error: Invalid printer type");
  }
}

void TDefaultPrinter::Setup(TJobFileInfo& info, TPrinter& device) {
  device.SetPrinterIndex(-1);
  SelectDefaultPaper(device);
  SelectTray(device, {});
  device.SetDuplex(TDuplexOption::doDefault);
  device.SetCopies(Copies);
  device.Title = info.FileName;
}

TInstalledPrinter::TInstalledPrinter(const json& d)
    : Name(JsonString(d, "name")),
      Tray(JsonString(d, "tray")),
      Paper(JsonString(d, "paper")),
      UseDefault(JsonBool(d, "use_default")),
      Duplex(static_cast<std::int32_t>(Int(d, "duplex", 0))),
      AutoDetectRawModeDataType(JsonBool(d, "auto_detect_raw_mode_data_type")),
      DriverModel(static_cast<std::int32_t>(Int(d, "driver_model", 0))) {
  if (Duplex > 3) throw std::runtime_error("Invalid values");
}

void TInstalledPrinter::Setup(TJobFileInfo& info, TPrinter& device) {
  if (Name == "default") {
    device.SetPrinterIndex(-1);
  } else {
    try {
      device.SelectPrinter(Name);
    } catch (const EPrinter&) {
      if (!UseDefault) throw;
      device.SetPrinterIndex(-1);
    }
  }
  if (!Paper.empty()) {
    // A custom size (label printers) becomes the job's page size where the printer takes it.
    try {
      if (TCustomPaperSize::IsCustomPaper(Paper))
        device.PaperSize().SetCustomPaper(Paper);
      else
        device.PaperSize().SetPaperName(Paper);
    } catch (const EPrinter&) {
      SelectDefaultPaper(device);
    }
  } else {
    SelectDefaultPaper(device);
  }
  SelectTray(device, Tray);
  if (Duplex >= 0) device.SetDuplex(static_cast<TDuplexOption>(Duplex));
  device.SetCopies(Copies);
  device.Title = info.FileName;
  int model = DriverModel;
  if (AutoDetectRawModeDataType) {
    const std::string driver = ThePrintServer().GetPrinterDriverName(device.PrinterName());
    model = driver.empty() ? 3 : ThePrintServer().GetPrinterDriverVersion(driver);
  }
  // The data type may only change between documents; raw mode is off here for documents of other kinds.
  device.DataType = model == 4 ? "XPS_PASS" : "RAW";
}

void TUserSelectedPrinter::Setup(TJobFileInfo& info, TPrinter& device) {
  const bool raw = device.RawMode();
  std::optional<PrinterChoiceAnswer> chosen = Owner ? Owner->ChoosePrinter(info.FileName) : std::nullopt;
  if (!chosen) throw EPrinter("User has cancelled the operation.");
  device.SelectPrinter(chosen->printer);
  // The printer may have changed since the dialog read it: a paper it no longer lists falls back to its
  // default, as for the installed printer.
  try {
    if (chosen->paper.empty())
      SelectDefaultPaper(device);
    else
      device.PaperSize().SetPaperName(chosen->paper);
  } catch (const EPrinter&) {
    SelectDefaultPaper(device);
  }
  SelectTray(device, chosen->tray);
  const bool knownDuplex = chosen->duplex >= 0 && chosen->duplex <= 3;
  device.SetDuplex(knownDuplex ? static_cast<TDuplexOption>(chosen->duplex) : TDuplexOption::doDefault);
  device.SetCopies(Copies);
  device.SetRawMode(raw);
  // The dialog gives no title of its own: the document is named after its file, as for the other targets.
  device.Title = info.FileName;
}

TParallelPrinter::TParallelPrinter(const json& d) : Port(JsonString(d, "port")) {
  if (Port.empty()) throw std::runtime_error("ParallelPrinter: Port Name is required");
}

void TParallelPrinter::Print(TJobFileInfo& info, TPrinter& device) {
  std::uint64_t start = 0, size = 0;
  TFd in(OpenInput(info, start, size));
  CheckCopies(Copies, size);  // before the port or socket is even opened
  TFd port(OpenParallelPort(Port));
  if (port.get() < 0) throw std::runtime_error("Could not print to port \"" + Port + "\"");
  SendToPort(in.get(), start, size, port.get(), Copies, Port);
}

TSerialPrinter::TSerialPrinter(const json& d)
    : Port(JsonString(d, "port")),
      BaudRate(static_cast<std::int32_t>(Int(d, "baud_rate", 0))),
      DataBits(static_cast<std::int32_t>(Int(d, "data_bits", -1))),
      FlowControl(static_cast<std::int32_t>(Int(d, "flow_control", -1))),
      Parity(static_cast<std::int32_t>(Int(d, "parity", -1))),
      StopBits(static_cast<std::int32_t>(Int(d, "stop_bits", -1))) {
  if (Port.empty() || BaudRate == 0 || DataBits < 0 || FlowControl < 0 || Parity < 0 || StopBits < 0 ||
      DataBits > 3 || FlowControl > 3 || Parity > 4 || StopBits > 2)
    throw std::runtime_error("SerialPrinter required parameters were not specified or are invalid");
}

namespace {

// The pause between two tries to open a serial port (a busy port is not hammered).
constexpr std::chrono::milliseconds kSerialRetryPause{250};

speed_t BaudConstant(std::int32_t baud) {
  static const std::pair<std::int32_t, speed_t> kRates[] = {
      {50, B50},         {75, B75},         {110, B110},        {134, B134},       {150, B150},
      {200, B200},       {300, B300},       {600, B600},        {1200, B1200},     {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
  for (auto [rate, constant] : kRates)
    if (rate == baud) return constant;
  return 0;
}

void ConfigureSerial(int fd, const TSerialPrinter& p) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0)
    throw std::runtime_error("Could not open port " + p.Port + ": not a serial port");
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CMSPAR);
  static const tcflag_t kSizes[] = {CS8, CS7, CS6, CS5};
  t.c_cflag |= kSizes[p.DataBits];
  switch (p.Parity) {
    case 1:
      t.c_cflag |= PARENB | PARODD;
      break;
    case 2:
      t.c_cflag |= PARENB;
      break;
    case 3:
      t.c_cflag |= PARENB | PARODD | CMSPAR;
      break;
    case 4:
      t.c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  // One and a half stop bits exist only for five data bits on a UART; Linux offers one or two.
  if (p.StopBits > 0) t.c_cflag |= CSTOPB;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (p.FlowControl == 1) t.c_iflag |= IXON | IXOFF;
  if (p.FlowControl == 2) t.c_cflag |= CRTSCTS;
  if (const speed_t speed = BaudConstant(p.BaudRate); speed != 0) {
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
  } else {
    throw std::runtime_error("Could not open port " + p.Port + ": baud rate " + std::to_string(p.BaudRate) +
                             " is not supported");
  }
  // Pseudo-terminals ignore parts of this; what they do not take does not matter to the bytes.
  ::tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

void TSerialPrinter::Print(TJobFileInfo& info, TPrinter& device) {
  std::uint64_t start = 0, size = 0;
  TFd in(OpenInput(info, start, size));
  CheckCopies(Copies, size);  // before the port or socket is even opened
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(OpenTimeoutMs);
  // A port that is not there yet or that another opener holds (a serial session, another job, another
  // program) is tried until it opens or the time is up; a name a page may not open fails at once.
  TSerialOpen opened = OpenSerialDevice(Port);
  while (opened.outcome != TSerialOpen::Opened) {
    if (opened.outcome == TSerialOpen::Refused || opened.outcome == TSerialOpen::Denied)
      throw std::runtime_error("Could not print to port \"" + Port + "\": " + opened.reason);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw std::runtime_error("Could not open port " + Port + ". Timeout");
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now, kSerialRetryPause));
    opened = OpenSerialDevice(Port);
  }
  const int port = opened.fd.Get();
  ::fcntl(port, F_SETFL, ::fcntl(port, F_GETFL) & ~O_NONBLOCK);
  ConfigureSerial(port, *this);
  SendToPort(in.get(), start, size, port, Copies, Port);
  ::tcdrain(port);
}

TNetworkPrinter::TNetworkPrinter(const json& d)
    : Dns(JsonString(d, "dns")), Ip(JsonString(d, "ip")), Port(static_cast<std::int32_t>(Int(d, "port", 0))) {
  if ((Ip.empty() && Dns.empty()) || Port == 0)
    throw std::runtime_error("NetworkPrinter required parameters were not specified.");
}

namespace {

[[noreturn]] void SocketError(int code) {
  throw std::runtime_error("Connection error to printer\".\r\nDetails: " + std::to_string(code) + " - " +
                           std::strerror(code));
}

constexpr const char* kConnectFailed = "Could not connect to the network printer.";

// Connects with a 1.5 s limit per address; the socket, or throws. With publicOnly, an address that
// IsInternalAddress names is not connected to (each address is checked as it is connected to).
int Connect(const std::string& host, int port, bool publicOnly) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
    throw std::runtime_error(std::string(kConnectFailed) + " Its host name could not be resolved.");
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owned(list, ::freeaddrinfo);
  bool refused = false, tried = false;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (publicOnly && IsInternalAddress(a->ai_addr)) {
      refused = true;
      continue;
    }
    tried = true;
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 1500);
    int soError = 0;
    socklen_t len = sizeof soError;
    if (ready <= 0) {
      soError = ETIMEDOUT;
    } else {
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len);
    }
    if (soError == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // A printer that stops reading must not hold the job runner for ever.
      timeval timeout{60, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      return fd;
    }
    ::close(fd);
  }
  if (refused && !tried)
    throw std::runtime_error(std::string(kConnectFailed) +
                             " Its address is on this machine or a local network, and the destination is "
                             "not on the allow list.");
  throw std::runtime_error(kConnectFailed);
}

bool IsRawPrintingPort(int port) {
  for (int p : TNetworkPrinter::kRawPrintingPorts)
    if (p == port) return true;
  return false;
}

}  // namespace

void TNetworkPrinter::Print(TJobFileInfo& info, TPrinter& device) {
  const std::string host = Ip.empty() ? Dns : Ip;
  const bool allowListed = NetworkAccess.IsAllowListed(host, Port);
  if (!allowListed && !IsRawPrintingPort(Port))
    throw std::runtime_error("Network printers are reached on ports 9100, 9101, 9102 and 515 only; " + host +
                             ":" + std::to_string(Port) + " is not on the allow list.");
  std::uint64_t start = 0, size = 0;
  TFd in(OpenInput(info, start, size));
  CheckCopies(Copies, size);  // before the port or socket is even opened
  TFd socket(Connect(host, Port, /*publicOnly=*/!allowListed));
  for (int copy = 0; copy < Copies; ++copy) {
    auto offset = static_cast<off_t>(start);
    const auto end = static_cast<off_t>(start + size);
    // The kernel copies file to socket: the file is never held in memory.
    while (offset < end) {
      const ssize_t n = ::sendfile(socket.get(), in.get(), &offset, static_cast<std::size_t>(end - offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) SocketError(n < 0 ? errno : EPIPE);
    }
  }
  if (::shutdown(socket.get(), SHUT_WR) != 0 && errno != ENOTCONN) SocketError(errno);
}

}  // namespace velm
