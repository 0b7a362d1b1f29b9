// The printer targets of a client print job, made from its printer descriptor: the default printer, an
// installed printer by name, the printer the user picks, a parallel port, a serial port and a network
// printer. The first three configure the process's printer device and let the file's kind print; the
// others send the file's bytes to the port or socket themselves.
//
// Threads: Print and Setup run in the page's lane of the job runner; it blocks it for the serial port's open loop (up to 180 s, with
// pauses) and the network connect (1.5 s), never the main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/Json.h"
#include "jobs/NetworkAccess.h"

namespace velm {

class Desktop;
class TJobFileInfo;
class TPrinter;

class TClientPrintPrinterParser {
 public:
  virtual ~TClientPrintPrinterParser() = default;
  // The target of a descriptor; throws with the descriptor's messages.
  static std::unique_ptr<TClientPrintPrinterParser> Create(const json& descriptor);

  // The print server's queue the target names, "" when it names none (the default printer, ports).
  virtual std::string QueueName() const { return {}; }

  // Set by the job handler before each file.
  std::int32_t Copies = 1;
  // The user's desktop, for the print dialog (not owned; may be null).
  Desktop* Owner = nullptr;
  // What the network target may connect to; set by the job parser (by default nothing is allow-listed).
  TJobNetworkAccess NetworkAccess;

  // Port targets: sends one file's bytes (at info.FullPath()) Copies times. Throws with the text for the
  // page.
  virtual void Print(TJobFileInfo& info, TPrinter& device) {}
  // Print server targets: selects the printer and sets the device's paper, tray, duplex, copies and title
  // for the file, which the job then prints through the device pass by pass. Throws with the text for the
  // page.
  virtual void Setup(TJobFileInfo& info, TPrinter& device) {}
  // Whether the target goes through the print server (and so reports job ids).
  virtual bool IsSpooler() const { return false; }
};

class TDefaultPrinter : public TClientPrintPrinterParser {
 public:
  void Setup(TJobFileInfo& info, TPrinter& device) override;
  bool IsSpooler() const override { return true; }
};

class TInstalledPrinter : public TClientPrintPrinterParser {
 public:
  explicit TInstalledPrinter(const json& d);
  void Setup(TJobFileInfo& info, TPrinter& device) override;
  bool IsSpooler() const override { return true; }
  std::string QueueName() const override { return Name == "default" ? std::string() : Name; }

  std::string Name, Tray, Paper;
  bool UseDefault = false;
  std::int32_t Duplex = 0;
  bool AutoDetectRawModeDataType = false;
  std::int32_t DriverModel = 0;
};

class TUserSelectedPrinter : public TClientPrintPrinterParser {
 public:
  void Setup(TJobFileInfo& info, TPrinter& device) override;
  bool IsSpooler() const override { return true; }
};

class TParallelPrinter : public TClientPrintPrinterParser {
 public:
  explicit TParallelPrinter(const json& d);
  void Print(TJobFileInfo& info, TPrinter& device) override;
  std::string Port;
};

class TSerialPrinter : public TClientPrintPrinterParser {
 public:
  explicit TSerialPrinter(const json& d);
  void Print(TJobFileInfo& info, TPrinter& device) override;
  std::string Port;
  std::int32_t BaudRate = 0, DataBits = -1, FlowControl = -1, Parity = -1, StopBits = -1;
  // How long the port is tried before giving up (180 s; tests shorten it).
  std::int32_t OpenTimeoutMs = 180000;
};

// Sends the file to host:port. Without the destination on the allow list only the raw printing ports
// (kRawPrintingPorts) are reached, and only at public addresses; other ports are refused before anything
// is resolved. A failed connection is reported without its reason, so that a page cannot tell closed,
// filtered and unreachable ports apart.
class TNetworkPrinter : public TClientPrintPrinterParser {
 public:
  static constexpr int kRawPrintingPorts[] = {9100, 9101, 9102, 515};

  explicit TNetworkPrinter(const json& d);
  void Print(TJobFileInfo& info, TPrinter& device) override;
  std::string Dns, Ip;
  std::int32_t Port = 0;
};

}  // namespace velm
