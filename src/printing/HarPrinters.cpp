/*
 * Holds the device-independent side of printing: the printer list and selection, paper sizes, the
 * document and page sequence, and cached settings, while the Do... methods carry out the device's
 * part. The printer list is read on first need, and SelectionSerial rises when the selection
 * changes, which tells the cached bin and media lists to refill and ends a custom paper size.
 * Flags records whether a document is open, aborted or raw, and whether the list is valid. A
 * document runs from BeginDoc() through NewPage() to EndDoc() or Abort().
 */
#include "printing/HarPrinters.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>

#include "common/HarUtils.h"
#include "printing/CustomPaperSize.h"

namespace velm {

namespace {

// Replaces the marker as plain text instead of formatting, so percent signs in a printer or paper
// name stay as they are. A text without the marker comes back unchanged.
std::string Quoted(const char* format, const std::string& name) {
  // The texts carry one %s for the name.
  std::string text = format;
  const auto pos = text.find("%s");
  if (pos != std::string::npos) text.replace(pos, 2, name);
  return text;
}

// Counts MarkPrinterListsStale calls.
std::atomic<unsigned> g_listGeneration{0};

}  // namespace

// Leaves the list itself alone. SelectPrinter() compares this count with the one noted when the
// list was read, and reads the list again only if a wanted name is missing. Being atomic, the
// count can be raised from another thread.
void MarkPrinterListsStale() { g_listGeneration.fetch_add(1, std::memory_order_relaxed); }

TPaperArea OrientPaperArea(const TPaperArea& portrait, TPrinterOrientation orientation) {
  if (orientation == TPrinterOrientation::poPortrait || orientation == TPrinterOrientation::poReversePortrait)
    return portrait;
  const TRect& paper = portrait.PaperBounds;
  const TRect& work = portrait.PrintableBounds;
  const std::int32_t width = paper.Width();
  TPaperArea rotated;
  // Swaps the axes of the paper and turns the printable area with it. On a 612 by 792 page, a
  // printable area of left 10, top 20, right 600, bottom 780 becomes left 20, top 12, right 780,
  // bottom 602, so the margins stay on their physical edges.
  rotated.PaperBounds = TRect{paper.Top, paper.Left, paper.Bottom, paper.Right};
  rotated.PrintableBounds = TRect{work.Top, width - work.Right, work.Bottom, width - work.Left};
  return rotated;
}

// A point is 1/72 inch: 612 points at 300 dpi give 2550 device units.
std::int32_t PointsToDevice(double points, int dpi) {
  return static_cast<std::int32_t>(RoundHalfEven(points * dpi / 72.0));
}

// ---------------------------------------------------------------------------------------------- TPaperSize

TPaperSize::TPaperSize(TPrinter& owner) : Owner(owner) {}

const std::vector<TPaperItem>& TPaperSize::FallbackPapers() {
  // Sizes in points; converted to device units when asked for.
  static const std::vector<TPaperItem> papers = {
      {"Letter", {{0, 0, 612, 792}, {0, 0, 612, 792}}},
      {"A4", {{0, 0, 595, 842}, {0, 0, 595, 842}}},
      {"Legal", {{0, 0, 612, 1008}, {0, 0, 612, 1008}}},
  };
  return papers;
}

const std::vector<TNamedId>& TPaperSize::PaperNames() {
  const int serial = Owner.SelectionSerial;
  if (PaperNames_.empty() || FilledForIndex != serial) {
    PaperNames_.clear();
    Owner.PrinterIndex();  // selects the first printer when none is selected
    Owner.DoListPapers(PaperNames_);
    FallbackPapersUsed_ = PaperNames_.empty();
    if (FallbackPapersUsed_) {
      const auto& fallback = FallbackPapers();
      // The id of a fallback paper is its index in the table, and the names keep the table's
      // order, so a position found in the names also finds the size.
      for (std::size_t i = 0; i < fallback.size(); ++i)
        PaperNames_.push_back({fallback[i].PaperName, static_cast<std::int32_t>(i)});
      FallbackPaperIndex = 0;
    }
    FilledForIndex = serial;
  }
  return PaperNames_;
}

bool TPaperSize::FallbackPapersUsed() {
  // Filling the names is what sets the flag, so it has to happen before the flag is read.
  PaperNames();
  return FallbackPapersUsed_;
}

bool TPaperSize::IsKnown(const std::string& name) {
  for (const auto& paper : PaperNames())
    if (EqualsIgnoreCaseAscii(paper.Name, name)) return true;
  return false;
}

bool TPaperSize::CustomActive() {
  PaperNames();
  // A custom size belongs to the selection it was set for: once SelectionSerial has moved on, the
  // stored name no longer counts, though it is not erased.
  return !CustomName_.empty() && CustomSerial_ == Owner.SelectionSerial && !FallbackPapersUsed_;
}

std::string TPaperSize::PaperName() {
  if (CustomActive()) return CustomName_;
  PaperNames();
  std::string name =
      FallbackPapersUsed_ ? FallbackPapers()[FallbackPaperIndex].PaperName : Owner.DoGetPaperName();
  // A device that reports no current paper is taken to be on its default one.
  if (name.empty()) name = DefaultPaperName();
  return name;
}

void TPaperSize::SetPaperName(const std::string& name) {
  const auto& names = PaperNames();
  const auto found = std::find_if(names.begin(), names.end(), [&](const TNamedId& paper) {
    return EqualsIgnoreCaseAscii(paper.Name, name);
  });
  if (found == names.end()) throw EPrinter(Quoted("Paper \"%s\" not supported!", name));
  // The device still holds the custom size: it must be told even when its own paper is the same.
  const bool wasCustom = CustomActive();
  CustomName_.clear();
  // Choosing the paper already in use is not sent to the device, unless a custom size has to be
  // replaced.
  if (!wasCustom && found->Name == PaperName()) return;
  if (FallbackPapersUsed_)
    FallbackPaperIndex = static_cast<std::size_t>(found - names.begin());
  else
    Owner.DoSetPaperName(found->Name);
}

void TPaperSize::SetCustomPaper(const std::string& text) {
  TCustomPaperSize size(text);
  size.ConvertTo(TCustomPaperSize::Millimetres);
  // Hundredths of a millimetre, the unit of print servers; a size that rounds to nothing is no paper.
  const double width = std::round(size.Width * 100);
  const double height = std::round(size.Height * 100);
  PaperNames();
  // The device is asked last, only once the size is known to be usable. For example, Custom.4x6in
  // is 101.6 by 152.4 mm and is passed as 10160 and 15240. The upper bound keeps the conversion to
  // 32 bits within range.
  if (FallbackPapersUsed_ || width < 1 || height < 1 || width > 1e8 || height > 1e8 ||
      !Owner.DoSetCustomPaper(text, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)))
    throw EPrinter(Quoted("Paper \"%s\" not supported!", text));
  // Recorded only after the device has accepted the size, so a refused one leaves the earlier
  // paper in force.
  CustomName_ = text;
  CustomSerial_ = Owner.SelectionSerial;
}

std::string TPaperSize::DefaultPaperName() {
  PaperNames();
  if (FallbackPapersUsed_) return FallbackPapers()[0].PaperName;
  return Owner.DoGetDefaultPaperName();
}

TPaperArea TPaperSize::PaperArea(const std::string& name) {
  // A custom size is not among the listed names, so it must be handled before the lookup, which
  // would reject it.
  if (CustomActive() && EqualsIgnoreCaseAscii(name, CustomName_)) {
    TPaperArea area;
    if (Owner.DoGetPaperRect(CustomName_, area) < 0)
      throw EPrinter(Quoted("The paper \"%s\" has no defined rectangle!", CustomName_));
    return area;
  }
  const auto& names = PaperNames();
  const auto found = std::find_if(names.begin(), names.end(), [&](const TNamedId& paper) {
    return EqualsIgnoreCaseAscii(paper.Name, name);
  });
  if (found == names.end()) throw EPrinter(Quoted("Paper \"%s\" not supported!", name));
  if (FallbackPapersUsed_) {
    const TPaperItem& item = FallbackPapers()[static_cast<std::size_t>(found - names.begin())];
    const int xdpi = Owner.XDPI();
    const int ydpi = Owner.YDPI();
    // The fallback sizes are portrait and in points. A4 at 300 dpi in both directions becomes 2479
    // by 3508 units, and OrientPaperArea() makes that 3508 by 2479 for landscape.
    auto toDevice = [&](const TRect& r) {
      return TRect{PointsToDevice(r.Left, xdpi), PointsToDevice(r.Top, ydpi), PointsToDevice(r.Right, xdpi),
                   PointsToDevice(r.Bottom, ydpi)};
    };
    return OrientPaperArea({toDevice(item.Area.PaperBounds), toDevice(item.Area.PrintableBounds)},
                           Owner.Orientation());
  }
  TPaperArea area;
  if (Owner.DoGetPaperRect(found->Name, area) < 0)
    throw EPrinter(Quoted("The paper \"%s\" has no defined rectangle!", found->Name));
  return area;
}

// Measures the whole sheet, whereas TPrinter::PageWidth() and PageHeight() give only the printable
// part.
std::int32_t TPaperSize::Width() { return PaperArea(PaperName()).PaperBounds.Width(); }
std::int32_t TPaperSize::Height() { return PaperArea(PaperName()).PaperBounds.Height(); }

// ------------------------------------------------------------------------------------------------ TPrinter

TPrinter::TPrinter() = default;

TPrinter::~TPrinter() { Destroy(); }

void TPrinter::Destroy() {
  if (Destroyed) return;
  // Set first so that a second call does nothing. A derived device can thus call this from its own
  // destructor, while its overrides are still reachable; from the base destructor they no longer
  // are.
  Destroyed = true;
  Flags |= fDestroying;
  if (Printing()) {
    // Nothing of a half-made document may reach the printer; a failure to cancel cannot be reported here.
    try {
      Abort();
    } catch (const std::exception&) {
    }
  }
  DoRelease();
  Bins_.reset();
  MediaTypes_.reset();
  Canvas_.reset();
  PaperSize_.reset();
  FreePrinterList();
  Fonts_.clear();
}

// The argument is the state the caller requires; the error text names the opposite state, the one
// actually found.
void TPrinter::CheckPrinting(bool value) const {
  if (Printing() != value) throw EPrinter(value ? "Printer is not printing" : "Printer is printing");
}

void TPrinter::EnsurePrinterList() {
  if (Flags & fPrinterListValid) return;
  Printers_.clear();
  PrinterNames.clear();
  // Noted before the list is read, so a change reported during the reading still makes the list
  // count as stale.
  ListGeneration = g_listGeneration.load(std::memory_order_relaxed);
  DoListPrinters(Printers_);
  for (const auto& entry : Printers_) PrinterNames.push_back(entry.Name);
  // Set before DoInitialize(), so that a device asking for its printers from there does not start
  // the listing again. If the listing throws, the flag stays clear and the next call tries again.
  Flags |= fPrinterListValid;
  // Without an earlier selection the first entry becomes the current one. This counts as a change
  // of selection, hence the new serial.
  if (!Printers_.empty() && PrinterIndex_ < 0) {
    PrinterIndex_ = 0;
    ++SelectionSerial;
  }
  DoInitialize();
}

void TPrinter::FreePrinterList() {
  DoClearPrinters();
  PrinterNames.clear();
}

void TPrinter::DoClearPrinters() {
  Printers_.clear();
  Flags &= ~fPrinterListValid;
}

const std::vector<std::string>& TPrinter::Printers() {
  EnsurePrinterList();
  return PrinterNames;
}

std::vector<TPrinterEntry>& TPrinter::PrinterEntries() {
  EnsurePrinterList();
  return Printers_;
}

const TPrinterEntry* TPrinter::SelectedEntry() {
  EnsurePrinterList();
  if (PrinterIndex_ < 0 || PrinterIndex_ >= static_cast<int>(Printers_.size())) return nullptr;
  return &Printers_[static_cast<std::size_t>(PrinterIndex_)];
}

int TPrinter::PrinterIndex() {
  EnsurePrinterList();
  // Nothing selected is reported as entry 0 when the list has printers; -1 is returned only for an
  // empty list. Code that must know the real state reads PrinterIndex_.
  if (PrinterIndex_ < 0 && !Printers_.empty()) return 0;
  return PrinterIndex_;
}

void TPrinter::SetPrinterIndex(int index) {
  if (index == PrinterIndex()) return;
  CheckPrinting(false);
  if (Printers_.empty()) throw EPrinter("No printers defined!");
  // An index of -1 asks for the default printer, by way of the special name "*".
  if (index == -1) {
    SelectPrinter("*");
    return;
  }
  if (index < 0 || index >= static_cast<int>(Printers_.size())) throw EPrinter("Printer index out of range!");
  SelectPrinter(Printers_[static_cast<std::size_t>(index)].Name);
}

std::string TPrinter::PrinterName() {
  const TPrinterEntry* entry = SelectedEntry();
  return entry ? entry->Name : std::string();
}

void TPrinter::SelectPrinter(const std::string& name) {
  if (name == "*") {
    const std::string previous = PrinterName();
    // With no index set, Refresh() finds no current name to select again, so the first entry of
    // the new list stays selected.
    PrinterIndex_ = -1;
    Refresh();
    const int answer = Printers_.empty() ? -1 : DoSelectPrinter(Printers_[0].Name);
    ++SelectionSerial;
    // The device answers with the index of the printer it opened. As the first entry was asked
    // for, anything but 0 is a failure, and so is an empty list.
    if (answer != 0) {
      PrinterIndex_ = -1;
      if (!previous.empty()) {
        // The previous printer may itself be gone; the failure to report is the default printer's.
        try {
          SelectPrinter(previous);
        } catch (const EPrinter&) {
        }
      }
      throw EPrinter("Unable to set default printer!");
    }
    PrinterIndex_ = 0;
  } else if (!name.empty() && !Printers().empty()) {
    auto find = [&] {
      for (std::size_t i = 0; i < Printers_.size(); ++i)
        if (EqualsIgnoreCaseAscii(Printers_[i].Name, name)) return static_cast<int>(i);
      return -1;
    };
    int listIndex = find();
    // A printer added since the list was read: read it again (a new selection resets the settings anyway).
    if (listIndex < 0 && !Printing() && ListGeneration != g_listGeneration.load(std::memory_order_relaxed)) {
      Refresh();
      listIndex = find();
    }
    // A name the list does not hold is an error even when nothing is selected.
    if (listIndex < 0 || listIndex != PrinterIndex_) {
      // Reached also for a name missing from the list, so the device has the last word. A negative
      // answer throws before the index and serial change. Naming the printer already selected
      // skips this step and keeps the cached lists.
      const int answer = DoSelectPrinter(name);
      if (answer < 0) throw EPrinter(Quoted("Printer \"%s\" doesn't exist.", name));
      PrinterIndex_ = answer;
      ++SelectionSerial;
    }
  }
  DoPrinterSelected();
}

void TPrinter::Refresh() {
  CheckPrinting(false);
  // The name is read only from a list that is already valid; otherwise PrinterName() would load a
  // list just for it to be thrown away below.
  const std::string name = (Flags & fPrinterListValid) ? PrinterName() : std::string();
  FreePrinterList();
  DoClearFonts();
  FontsFilled = false;
  PrinterIndex_ = -1;
  ++SelectionSerial;
  EnsurePrinterList();
  // A printer that has gone meanwhile leaves the default selected: a refresh reports the new list, not
  // the loss of the old selection.
  const bool stillListed =
      std::any_of(PrinterNames.begin(), PrinterNames.end(),
                  [&](const std::string& listed) { return EqualsIgnoreCaseAscii(listed, name); });
  // The name is known to be in the fresh list, so this call has no reason to refresh again.
  if (!name.empty() && stillListed) SelectPrinter(name);
}

// --------------------------------------------------------------------------------------------- documents

void TPrinter::BeginDoc() {
  CheckPrinting(false);
  // After a failed selection nothing is selected although PrinterIndex() reports entry 0, so
  // SetPrinterIndex(0) would see nothing to change: the first printer is opened by name.
  if (PrinterIndex_ < 0 && !Printers().empty()) SelectPrinter(Printers_[0].Name);
  // Must be set before BeginPage(), which refuses to run outside a document.
  Flags |= fPrinting;
  Flags &= ~fAborted;
  // The first page is page 1: BeginPage below counts it.
  PageNumber_ = 0;
  try {
    // In raw mode the canvas is left out throughout, as CanvasBase() throws there; only the device
    // methods run.
    if (!RawMode()) {
      CanvasBase().Reset();
      CanvasBase().BeginDoc();
    }
    DoBeginDoc();
    BeginPage();
    if (!RawMode()) CanvasBase().SetPixelsPerInch(YDPI());
  } catch (...) {
    // A document that could not start leaves the printer ready for the next one.
    Flags &= ~(fPrinting | fAborted);
    PageNumber_ = 0;
    if (Canvas_) Canvas_->Reset();
    throw;
  }
}

void TPrinter::BeginPage() {
  CheckPrinting(true);
  ++PageNumber_;
  if (!RawMode()) CanvasBase().BeginPage();
  DoBeginPage();
}

void TPrinter::EndPage() {
  // Tests the pointer instead of calling CanvasBase(), so ending a page does not create a canvas.
  if (!RawMode() && Canvas_) Canvas_->EndPage();
  DoEndPage();
}

void TPrinter::NewPage() {
  // A device without a new-page step of its own gets an end and a begin instead. Either way the
  // page number goes up by one.
  if (!HasNewPage()) {
    EndPage();
    BeginPage();
    return;
  }
  CheckPrinting(true);
  ++PageNumber_;
  if (!RawMode()) CanvasBase().NewPage();
  DoNewPage();
}

std::int32_t TPrinter::EndDoc() {
  std::int32_t jobId = 0;
  try {
    EndPage();
    CheckPrinting(true);
    if (!RawMode()) CanvasBase().EndDoc();
    // Tells the device whether the document was aborted; the flag is cleared only afterwards, so
    // it is still set when read here.
    jobId = DoEndDoc(Aborted());
  } catch (...) {
    // A document that failed to go out is over all the same: the printer must accept the next one.
    if (Printing()) {
      Flags &= ~(fPrinting | fAborted);
      PageNumber_ = 0;
      if (Canvas_) Canvas_->Reset();
    }
    throw;
  }
  Flags &= ~(fPrinting | fAborted);
  PageNumber_ = 0;
  return jobId;
}

std::int32_t TPrinter::Abort() {
  CheckPrinting(true);
  DoAbort();
  // EndDoc() does the closing for aborted documents too, and this flag is how it tells them apart,
  // so it has to be set before that call.
  Flags |= fAborted;
  return EndDoc();
}

namespace {
// The canvas class of devices that name none; set once at start-up.
TCanvasClass& InstalledCanvasClass() {
  static TCanvasClass installed;
  return installed;
}
}  // namespace

void SetDefaultCanvasClass(TCanvasClass canvasClass) { InstalledCanvasClass() = std::move(canvasClass); }

TCanvasClass TPrinter::DoDefaultCanvasClass() { return InstalledCanvasClass(); }

TCanvasBase& TPrinter::CanvasBase() {
  if (RawMode()) throw EPrinter("Canvas not allowed in Raw Mode");
  if (!Canvas_) {
    // A class set on this printer wins over the default one. The canvas is made on first use and
    // kept for later documents, with BeginDoc() resetting it each time.
    TCanvasClass make = CanvasClass ? CanvasClass : DoDefaultCanvasClass();
    if (!make) throw EPrinter("Canvas Class not defined.");
    Canvas_ = make(*this);
  }
  return *Canvas_;
}

// -------------------------------------------------------------------------------------------------- raw

void TPrinter::SetRawMode(bool value) {
  if (value == RawMode()) return;
  CheckPrinting(false);
  // Runs before the flag changes, so RawMode() still gives the old mode during the call, and an
  // exception from the device leaves that mode in force.
  DoRawModeChanging(value);
  if (value)
    Flags |= fRawMode;
  else
    Flags &= ~fRawMode;
}

bool TPrinter::Write(const void* buffer, std::size_t count, std::size_t& written) {
  // Zeroed before the checks, so the caller sees no bytes written even when one of them throws.
  written = 0;
  if (!RawMode()) throw EPrinter("Printer is not in Raw Mode");
  CheckPrinting(true);
  return DoWrite(buffer, count, written);
}

// ---------------------------------------------------------------------------------------------- settings

int TPrinter::Copies() {
  const int copies = DoGetCopies();
  return copies < 1 ? 1 : copies;
}

void TPrinter::SetCopies(int value) {
  CheckPrinting(false);
  // Values below 1 are raised to 1 rather than refused, matching what Copies() reports.
  if (value < 1) value = 1;
  if (Printers().empty()) throw EPrinter("No printers found.");
  DoSetCopies(value);
}

TPrinterOrientation TPrinter::Orientation() { return DoGetOrientation(); }

void TPrinter::SetOrientation(TPrinterOrientation value) { DoSetOrientation(value); }

std::string TPrinter::BinName() { return DoGetBinName(); }

void TPrinter::SetBinName(const std::string& name) {
  CheckPrinting(false);
  DoSetBinName(name);
}

void TPrinter::DoSetBinName(const std::string& name) {
  // This version selects nothing: it warns when the printer has bins and stays silent when it has
  // none.
  if (!Bins().empty()) std::cerr << "Warning: bin " << name << " is not allowed" << std::endl;
}

std::string TPrinter::DefaultBinName() { return DoGetDefaultBinName(); }

void TPrinter::SelectDefaultBin() { SetBinName(DefaultBinName()); }

const std::vector<TNamedId>& TPrinter::Bins() {
  // The list is kept until the selection changes and is then replaced by a new vector, so a
  // reference from an earlier call must not be held across a change of printer.
  if (!Bins_ || BinsSerial != SelectionSerial) {
    Bins_ = std::make_unique<std::vector<TNamedId>>();
    BinsSerial = SelectionSerial;
    DoListBins(*Bins_);
  }
  return *Bins_;
}

const std::vector<TNamedId>& TPrinter::MediaTypes() {
  if (!MediaTypes_ || MediaTypesSerial != SelectionSerial) {
    MediaTypes_ = std::make_unique<std::vector<TNamedId>>();
    MediaTypesSerial = SelectionSerial;
    DoListMediaTypes(*MediaTypes_);
  }
  return *MediaTypes_;
}

std::string TPrinter::MediaTypeName() { return DoGetMediaTypeName(); }

void TPrinter::SetMediaTypeName(const std::string& name) {
  CheckPrinting(false);
  DoSetMediaTypeName(name);
}

TDuplexOption TPrinter::Duplex() { return DoGetDuplex(); }

void TPrinter::SetDuplex(TDuplexOption value) {
  // The device's current default is looked up and passed on in place of doDefault.
  if (value == TDuplexOption::doDefault) value = DefaultDuplex();
  DoSetDuplex(value);
}

TDuplexOption TPrinter::DefaultDuplex() { return DoGetDefaultDuplex(); }

int TPrinter::XDPI() { return DoGetXDPI(); }
int TPrinter::YDPI() { return DoGetYDPI(); }

std::int32_t TPrinter::PageWidth() {
  // Without a printer there is no paper to measure, so the size is 0 rather than an error.
  if (Printers().empty()) return 0;
  return PaperSize().PaperArea(PaperSize().PaperName()).PrintableBounds.Width();
}

std::int32_t TPrinter::PageHeight() {
  if (Printers().empty()) return 0;
  return PaperSize().PaperArea(PaperSize().PaperName()).PrintableBounds.Height();
}

bool TPrinter::CanPrint() { return DoCanPrint(); }
bool TPrinter::CanRenderCopies() { return DoCanRenderCopies(); }
TPrinterType TPrinter::PrinterType() { return DoGetPrinterType(); }
TPrinterState TPrinter::PrinterState() { return DoGetPrinterState(); }

TPaperSize& TPrinter::PaperSize() {
  if (!PaperSize_) PaperSize_ = std::make_unique<TPaperSize>(*this);
  return *PaperSize_;
}

const std::vector<std::string>& TPrinter::Fonts() {
  // The flag is separate from the list so that a device with no fonts is not asked again. It is
  // set after the listing, so a failed one is retried, and Refresh() clears it.
  if (!FontsFilled) {
    Fonts_.clear();
    DoListFonts(Fonts_);
    FontsFilled = true;
  }
  return Fonts_;
}

// ---------------------------------------------------------------------------------------------- globals

namespace {

std::unique_ptr<TPrinter> NoBackend(const std::string&) { throw EPrinter("No printer backend is available"); }

std::function<std::unique_ptr<TPrinter>(const std::string&)>& Factory() {
  // Created on first use, so a backend may install its factory even while other static objects are
  // still being set up.
  static std::function<std::unique_ptr<TPrinter>(const std::string&)> factory = NoBackend;
  return factory;
}

}  // namespace

std::unique_ptr<TPrinter> NewPrinterDevice(const std::string& queue) { return Factory()(queue); }

void SetPrinterFactory(std::function<std::unique_ptr<TPrinter>(const std::string& queue)> factory) {
  // An empty function brings back NoBackend, so asking for a device then fails with EPrinter
  // instead of a bad function call.
  Factory() = factory ? std::move(factory) : NoBackend;
}

TPrinter& Printer() {
  // Made once, by the factory installed at the first successful call; a factory set later does not
  // replace this printer. If making it throws, the next call tries again.
  static std::unique_ptr<TPrinter> printer = NewPrinterDevice();
  return *printer;
}

}  // namespace velm
