// The render worker's printer device: the one printer of its ticket, with the ticket's capabilities and
// settings, drawing each document on the PDF canvas into the descriptor the agent gave it. What the kind
// decides while it prints (orientation, paper) is the document's ticket, told when the document ends; the
// agent submits the document with it.
//
// Threads: the worker's only thread.
#pragma once

#include <cstdint>
#include <functional>

#include "documents/RenderWire.h"
#include "printing/TicketPrinter.h"

namespace velm {

class TRenderDevice : public TTicketPrinter {
 public:
  // outputFd: where the document goes (not owned); maxPages: the most pages a document may have (EPrinter
  // beyond). onDocument runs when a document with pages has ended.
  TRenderDevice(TPrinterTicket ticket, int outputFd, std::int32_t maxPages,
                std::function<void(const renderwire::TRenderedDocument&)> onDocument);
  ~TRenderDevice() override;

 protected:
  void DoListPrinters(std::vector<TPrinterEntry>& list) override;
  int DoSelectPrinter(const std::string& name) override;
  bool LoadCapabilities(TTicketPrinterRecord& record, std::string* error) override { return true; }
  void DoListFonts(std::vector<std::string>& list) override;
  void DoBeginDoc() override;
  void DoBeginPage() override;
  std::int32_t DoEndDoc(bool aborted) override;

 private:
  TPrinterTicket ticket_;
  int outputFd_;
  std::int32_t maxPages_;
  std::function<void(const renderwire::TRenderedDocument&)> onDocument_;
  // The settings when the document began: a document has one paper, tray and binding.
  TPrinterTicket documentTicket_;
  int documents_ = 0;
};

}  // namespace velm
