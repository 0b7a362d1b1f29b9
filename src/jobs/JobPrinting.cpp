#include "jobs/JobPrinting.h"

#include <memory>
#include <mutex>

#include "common/HarUtils.h"
#include "documents/FileBase.h"
#include "documents/FileGeneric.h"
#include "documents/RenderInput.h"
#include "jobs/ClientPrintJobParser.h"
#include "jobs/RenderSlots.h"
#include "printing/HarPrinters.h"
#include "printing/PrintServer.h"
#include "printing/TicketPrinter.h"
#include "runtime/Desktop.h"
#include "runtime/EventLog.h"

namespace velm {

namespace {

void AskToTurnPaper(Desktop* owner, const TJobFileInfo& file) {
  const auto* duplexable = dynamic_cast<const TJobFileInfoDuplexable*>(&file);
  const std::string text = duplexable && !duplexable->DuplexMessage.empty() ? duplexable->DuplexMessage : kDuplexText;
  if (owner)
    owner->ShowInformationAndWait(GetBranding().ProductName, text);
  else
    logger().Info(text + " (no desktop: the second side prints at once)");
}

// One pass drawn by the render worker and handed to the print server with the settings the document
// kept. The worker slot is held for the drawing only: submitting waits in the page's own lane.
std::vector<std::uint32_t> PrintRenderedPass(TRenderInput& input, TJobFileInfo& file, TPrinter& device, int pass) {
  auto* ticketDevice = dynamic_cast<TTicketPrinter*>(&device);
  if (!ticketDevice) throw EPrinter(file.FileName + ": this printer cannot print documents");
  const TPrinterTicket ticket = ticketDevice->Ticket();
  TRenderedPass rendered;
  {
    TRenderSlots::TSlot slot = TRenderSlots::Instance().Acquire();
    rendered = input.Render(ticket, pass, TRenderLimits::FromSettings());
  }
  if (!rendered.HasDocument) return {};
  return {static_cast<std::uint32_t>(ThePrintServer().SubmitDocument(rendered.Ticket, rendered.Pdf))};
}

}  // namespace

void PrintJobFile(TClientPrintJobParser& parser, TJobFileInfo& file, TPrinter& device, Desktop* owner,
                  const TDecryptPassword& decrypt, const TOnJobs& onJobs) {
  // The kinds that print in the agent (raw data, generic files); the others print in the render worker.
  static std::once_flag kinds;
  std::call_once(kinds, [] {
    RegisterBuiltInFileKinds();
    RegisterGenericKind();
  });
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
  if (!target.IsSpooler()) {
    target.Print(file, device);
    return;
  }
  device.SetRawMode(parser.ContainerKind() == TClientPrintJobParser::kRaw);
  target.Setup(file, device);
  std::unique_ptr<TRenderInput> input;
  // What this process does not print itself (every kind that decodes its file) prints in the worker.
  if (!IsFileKindRegistered(file.Kind())) input = std::make_unique<TRenderInput>(file);
  // Decrypted before the file is opened (after the checks that refuse a file whatever its password): the
  // worker gets the plain password, never the means to decrypt.
  if (file.SupportsPassword() && !file.Password.empty() && decrypt) file.DecryptedPassword = decrypt(file.Password);
  const int passes = file.TwoPasses() ? 2 : 1;
  for (int pass = 1; pass <= passes; ++pass) {
    if (pass == 2) AskToTurnPaper(owner, file);
    onJobs(input ? PrintRenderedPass(*input, file, device, pass) : file.CreateFile(device)->PrintPass(pass));
  }
}

}  // namespace velm
