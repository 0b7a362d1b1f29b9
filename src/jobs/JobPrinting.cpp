#include "jobs/JobPrinting.h"

#include <mutex>

#include "jobs/ClientPrintJobParser.h"
#include "printing/HarPrinters.h"
#include "printing/PrintServer.h"
#include "runtime/EventLog.h"

namespace velm {

void PrintJobFile(TClientPrintJobParser& parser, TJobFileInfo& file, TPrinter& device, Desktop* owner) {
  // The kinds of this floor join whatever the application registered; only the job runner reads them.
  static std::once_flag builtIn;
  std::call_once(builtIn, RegisterBuiltInFileKinds);
  if (!file.OnFindJob)
    file.OnFindJob = [](const std::string& name) { return static_cast<std::uint32_t>(ThePrintServer().FindPrintJobId(name)); };
  // The agent repeats raw data itself, Copies times on every target: "PCC=0|" sends nothing, to a print
  // server queue as to a port.
  if (parser.ContainerKind() == TClientPrintJobParser::kRaw && file.Copies == 0) {
    logger().Info("The raw data of " + file.FileName +
                  " asks for 0 copies (PCC=0): nothing was sent to the printer.");
    return;
  }
  file.Folder = parser.ExtractFile(file.FileName, file.FileContentType);
  TClientPrintPrinterParser& target = parser.Printer();
  target.Copies = file.Copies;
  target.Owner = owner;
  if (target.IsSpooler()) device.SetRawMode(parser.ContainerKind() == TClientPrintJobParser::kRaw);
  target.Print(file, device);
}

}  // namespace velm
