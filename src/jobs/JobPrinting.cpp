#include "jobs/JobPrinting.h"

#include <mutex>

#include "jobs/ClientPrintJobParser.h"
#include "printing/HarPrinters.h"
#include "printing/PrintServer.h"

namespace velm {

void PrintJobFile(TClientPrintJobParser& parser, TJobFileInfo& file, TPrinter& device, Desktop* owner) {
  // The kinds of this floor join whatever the application registered; only the job runner reads them.
  static std::once_flag builtIn;
  std::call_once(builtIn, RegisterBuiltInFileKinds);
  if (!file.OnFindJob)
    file.OnFindJob = [](const std::string& name) { return static_cast<std::uint32_t>(ThePrintServer().FindPrintJobId(name)); };
  file.Folder = parser.ExtractFile(file.FileName, file.FileContentType);
  TClientPrintPrinterParser& target = parser.Printer();
  target.Copies = file.Copies;
  target.Owner = owner;
  if (target.IsSpooler()) device.SetRawMode(parser.ContainerKind() == TClientPrintJobParser::kRaw);
  target.Print(file, device);
}

}  // namespace velm
