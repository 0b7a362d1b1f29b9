// The printer device layer: TPrinter, the device-independent printer object through which every print path
// goes (printer list and selection, papers, trays, copies, orientation, duplex, rendered and raw
// documents), its paper list TPaperSize and its error class EPrinter.
//
// Every device action is a protected virtual operation (the Do* members) that a platform implementation
// overrides; the base versions do nothing and give neutral answers. The CUPS implementation is
// TCupsPrinter (printing/CupsPrinters.h).
//
// Threads: a TPrinter object has no lock. Each print job makes a device of its own with NewPrinterDevice()
// (jobs of different pages print side by side, and no job inherits settings another left), as do printer
// questions and printer lists on their threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velm {

// The error of the printer layer; its message is the text that reaches the page.
class EPrinter : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A rectangle of device units (left, top, right, bottom).
struct TRect {
  std::int32_t Left = 0;
  std::int32_t Top = 0;
  std::int32_t Right = 0;
  std::int32_t Bottom = 0;
  std::int32_t Width() const { return Right - Left; }
  std::int32_t Height() const { return Bottom - Top; }
  bool operator==(const TRect&) const = default;
};

// The physical paper rectangle and its printable (work) rectangle, both in device units.
struct TPaperArea {
  TRect PaperBounds;
  TRect PrintableBounds;
  bool operator==(const TPaperArea&) const = default;
};

enum class TDuplexOption : int { doDefault = 0, doSimplex = 1, doDuplexLongEdge = 2, doDuplexShortEdge = 3 };
enum class TPrinterOrientation : int {
  poPortrait = 0,
  poLandscape = 1,
  poReverseLandscape = 2,
  poReversePortrait = 3
};
enum class TPrinterState : int { psNoHandle = 0, psReady = 1, psPrinting = 2, psStopped = 3 };
enum class TPrinterType : int { ptLocal = 0, ptNetwork = 1 };

// An entry of a name list with its numeric identifier attached (papers, trays, media types).
struct TNamedId {
  std::string Name;
  std::int32_t Id = 0;
};

// What the implementation attaches to each entry of the printer list.
class TPrinterRecord {
 public:
  virtual ~TPrinterRecord() = default;
};

struct TPrinterEntry {
  std::string Name;
  std::unique_ptr<TPrinterRecord> Device;
};

// The paper area seen in an orientation: portrait and reverse portrait keep the stored rectangles; the
// other orientations swap width and height, and the work rectangle becomes (top, physical width - work
// right, bottom, physical width - work left), measured on the unrotated paper.
TPaperArea OrientPaperArea(const TPaperArea& portrait, TPrinterOrientation orientation);

// Lengths in points (1/72 inch) to device units: value * resolution / 72, halves to the even neighbour.
std::int32_t PointsToDevice(double points, int dpi);

class TPrinter;
class TPrinterCanvas;
class SpoolFile;

// The drawing surface's document life as the device drives it. The surface that the document kinds draw
// on (TPrinterCanvas) lives with the kinds, above this floor, and is made by the device's canvas class.
class TCanvasBase {
 public:
  virtual ~TCanvasBase() = default;
  // Drops an unfinished document and its output.
  virtual void Reset() = 0;
  virtual void BeginDoc() = 0;
  virtual void BeginPage() = 0;
  virtual void NewPage() = 0;
  virtual void EndPage() = 0;
  // Completes the document. Throws EPrinter when it cannot be written.
  virtual void EndDoc() = 0;
  // The output of the last completed document; the canvas forgets it.
  virtual SpoolFile TakeOutput() = 0;
  // Pages completed in the current (or last) document.
  virtual int PageCount() const = 0;
  // Device pixels per inch that font sizes are measured in.
  virtual void SetPixelsPerInch(int value) = 0;
};

struct TPaperItem {
  std::string PaperName;  // at most 40 characters
  TPaperArea Area;
};

// The paper list of the selected printer, kept by TPrinter (Printer().PaperSize()).
class TPaperSize {
 public:
  explicit TPaperSize(TPrinter& owner);

  // The selected printer's papers; refilled whenever empty or after another printer was selected. A
  // printer that reports no papers gets the fallback papers Letter, A4 and Legal.
  const std::vector<TNamedId>& PaperNames();
  bool FallbackPapersUsed();
  // The current paper (the device's, or the fallback paper chosen); the default paper when that is empty.
  std::string PaperName();
  // Fails with "Paper \"%s\" not supported!" for a name not in PaperNames(). Ends a custom paper.
  void SetPaperName(const std::string& name);
  // Makes a custom size (text as TCustomPaperSize reads it, such as Custom.100x150mm) the current paper,
  // named by that text, until another paper or printer is selected. Fails with "Invalid custom paper
  // format", or with "Paper \"%s\" not supported!" when the printer takes no such size.
  void SetCustomPaper(const std::string& text);
  std::string DefaultPaperName();
  // The paper's rectangles in the current orientation. Fails with "Paper \"%s\" not supported!" or
  // "The paper \"%s\" has no defined rectangle!".
  TPaperArea PaperArea(const std::string& name);
  // Physical width and height of the current paper.
  std::int32_t Width();
  std::int32_t Height();

  static const std::vector<TPaperItem>& FallbackPapers();

 private:
  bool IsKnown(const std::string& name);
  bool CustomActive();

  TPrinter& Owner;
  // The custom paper in use (empty when none) and the printer selection it was made for.
  std::string CustomName_;
  int CustomSerial_ = -1;
  std::vector<TNamedId> PaperNames_;
  int FilledForIndex = -2;
  bool FallbackPapersUsed_ = false;
  std::size_t FallbackPaperIndex = 0;
};

// Makes the canvas of a printer (a printer's canvas class).
using TCanvasClass = std::function<std::unique_ptr<TCanvasBase>(TPrinter&)>;
// The canvas class of devices that name none of their own (the render worker and tests install the PDF
// canvas; the agent installs none: it never draws). At start-up, before any document.
void SetDefaultCanvasClass(TCanvasClass canvasClass);

class TPrinter {
 public:
  TPrinter();
  virtual ~TPrinter();
  TPrinter(const TPrinter&) = delete;
  TPrinter& operator=(const TPrinter&) = delete;

  // ---- Printer selection
  // Printer names, the default printer first; filled on first use and after Refresh.
  const std::vector<std::string>& Printers();
  int PrinterIndex();
  // -1 selects the default printer. Fails with "Printer is printing", "No printers defined!",
  // "Printer index out of range!".
  void SetPrinterIndex(int index);
  std::string PrinterName();
  // "*": the default printer ("Unable to set default printer!"); a name (letter case ignored): that
  // printer ("Printer \"%s\" doesn't exist."); "": no change.
  void SelectPrinter(const std::string& name);
  // Re-reads the printer list and reselects the selected printer by name.
  void Refresh();

  // ---- Documents. EndDoc answers the print server's job id (0 when none was made).
  void BeginDoc();
  void BeginPage();
  void EndPage();
  void NewPage();
  std::int32_t EndDoc();
  std::int32_t Abort();
  bool Printing() const { return Flags & fPrinting; }
  bool Aborted() const { return Flags & fAborted; }
  int PageNumber() const { return PageNumber_; }
  // The drawing surface of rendered documents; fails in raw mode ("Canvas not allowed in Raw Mode") and
  // without a canvas class ("Canvas Class not defined."). Canvas() is the PDF canvas that the canvas
  // class made, and is defined with it (documents/render/PrinterCanvas.cpp).
  TCanvasBase& CanvasBase();
  TPrinterCanvas& Canvas();
  TCanvasClass CanvasClass;

  // ---- Raw documents
  bool RawMode() const { return Flags & fRawMode; }
  void SetRawMode(bool value);
  // Raw mode required ("Printer is not in Raw Mode"). Answers whether the bytes went out; written is the
  // count sent.
  bool Write(const void* buffer, std::size_t count, std::size_t& written);
  std::string DataType;
  std::string Title;
  // Output file: when not empty, documents go to this file instead of the printer (job id 0).
  std::string FileName;

  // ---- Settings of the selected printer
  int Copies();
  void SetCopies(int value);
  TPrinterOrientation Orientation();
  void SetOrientation(TPrinterOrientation value);
  std::string BinName();
  void SetBinName(const std::string& name);
  std::string DefaultBinName();
  void SelectDefaultBin();
  const std::vector<TNamedId>& Bins();
  const std::vector<TNamedId>& MediaTypes();
  std::string MediaTypeName();
  void SetMediaTypeName(const std::string& name);
  TDuplexOption Duplex();
  // doDefault applies the printer's default duplex.
  void SetDuplex(TDuplexOption value);
  TDuplexOption DefaultDuplex();
  int XDPI();
  int YDPI();
  // Width and height of the current paper's work rectangle; 0 without printers.
  std::int32_t PageWidth();
  std::int32_t PageHeight();
  bool CanPrint();
  bool CanRenderCopies();
  TPrinterType PrinterType();
  TPrinterState PrinterState();
  TPaperSize& PaperSize();
  // Font family names, filled on demand.
  const std::vector<std::string>& Fonts();

 protected:
  friend class TPaperSize;

  enum : unsigned { fPrinting = 1, fAborted = 2, fDestroying = 4, fPrinterListValid = 8, fRawMode = 16 };

  // Device operations. Base versions do nothing and answer neutral values.
  virtual void DoBeginDoc() {}
  virtual void DoNewPage() {}
  // Whether the device has a page-break operation of its own (NewPage then calls DoNewPage).
  virtual bool HasNewPage() const { return false; }
  virtual void DoBeginPage() {}
  virtual void DoEndPage() {}
  virtual std::int32_t DoEndDoc(bool aborted) { return 0; }
  virtual void DoAbort() {}
  virtual void DoClearPrinters();
  virtual void DoClearFonts() { Fonts_.clear(); }
  virtual void DoListPrinters(std::vector<TPrinterEntry>& list) {}
  virtual void DoListFonts(std::vector<std::string>& list) {}
  virtual void DoListPapers(std::vector<TNamedId>& list) {}
  virtual void DoListBins(std::vector<TNamedId>& list) {}
  virtual void DoListMediaTypes(std::vector<TNamedId>& list) {}
  virtual void DoInitialize() {}
  // name -> its index in the list, or -1 when it cannot be selected.
  virtual int DoSelectPrinter(const std::string& name) { return -1; }
  virtual int DoGetCopies() { return 1; }
  virtual void DoSetCopies(int value) {}
  virtual TPrinterOrientation DoGetOrientation() { return TPrinterOrientation::poPortrait; }
  virtual void DoSetOrientation(TPrinterOrientation value) {}
  virtual std::string DoGetDefaultPaperName() { return {}; }
  virtual std::string DoGetPaperName() { return {}; }
  virtual void DoSetPaperName(const std::string& name) {}
  virtual std::string DoGetDefaultBinName() { return {}; }
  virtual std::string DoGetBinName() { return {}; }
  virtual std::string DoGetMediaTypeName() { return {}; }
  virtual TDuplexOption DoGetDefaultDuplex() { return TDuplexOption::doSimplex; }
  // Base: writes "Warning: bin %s is not allowed" to the diagnostic output when the tray list is not empty.
  virtual void DoSetBinName(const std::string& name);
  virtual void DoSetMediaTypeName(const std::string& name) {}
  // Makes a size that is not in the paper list the current paper, under the name given (width and height in
  // hundredths of a millimetre); DoGetPaperName and DoGetPaperRect then answer for it until DoSetPaperName
  // or another printer is selected. false when the printer takes no such size.
  virtual bool DoSetCustomPaper(const std::string& name, std::int32_t width, std::int32_t height) {
    return false;
  }
  // Answers >= 0 when the paper has a rectangle (in the current orientation).
  virtual int DoGetPaperRect(const std::string& name, TPaperArea& area) { return -1; }
  virtual TPrinterState DoGetPrinterState() { return TPrinterState::psNoHandle; }
  virtual void DoRelease() {}
  virtual TDuplexOption DoGetDuplex() { return TDuplexOption::doSimplex; }
  virtual void DoSetDuplex(TDuplexOption value) {}
  virtual TPrinterType DoGetPrinterType() { return TPrinterType::ptLocal; }
  virtual bool DoCanPrint() { return true; }
  virtual bool DoCanRenderCopies() { return true; }
  virtual int DoGetXDPI() { return 1; }
  virtual int DoGetYDPI() { return 1; }
  // Told before the raw mode flag changes.
  virtual void DoRawModeChanging(bool newValue) {}
  virtual void DoPrinterSelected() {}
  // Base: the class installed with SetDefaultCanvasClass.
  virtual TCanvasClass DoDefaultCanvasClass();
  virtual bool DoWrite(const void* buffer, std::size_t count, std::size_t& written) {
    written = 0;
    return false;
  }

  // For implementations.
  void CheckPrinting(bool value) const;
  bool Destroying() const { return Flags & fDestroying; }
  std::vector<TPrinterEntry>& PrinterEntries();
  const TPrinterEntry* SelectedEntry();
  int SelectedIndex() const { return PrinterIndex_; }
  TCanvasBase* ExistingCanvas() { return Canvas_.get(); }
  // Implementations call this from their destructor so that the device is released while it still exists.
  void Destroy();

 private:
  void EnsurePrinterList();
  void FreePrinterList();

  std::unique_ptr<TCanvasBase> Canvas_;
  std::vector<std::string> Fonts_;
  bool FontsFilled = false;
  int PageNumber_ = 0;
  std::vector<TPrinterEntry> Printers_;
  std::vector<std::string> PrinterNames;
  int PrinterIndex_ = -1;
  std::unique_ptr<TPaperSize> PaperSize_;
  std::unique_ptr<std::vector<TNamedId>> Bins_;
  std::unique_ptr<std::vector<TNamedId>> MediaTypes_;
  unsigned Flags = 0;
  bool Destroyed = false;
  // Counts printer selections and list refreshes, so that the paper, tray and media type lists know when
  // they belong to another printer.
  int SelectionSerial = 0;
  // The value of MarkPrinterListsStale's counter when the printer list was read.
  unsigned ListGeneration = 0;
  int BinsSerial = -1;
  int MediaTypesSerial = -1;
};

// The process-wide printer device of the print paths (created on first use by the printer factory).
TPrinter& Printer();
// A new, independent printer device of the platform backend that the application installed (CUPS); throws
// EPrinter when none was installed. queue: the print server's queue the device is made for (a job's
// printer): its list then holds that queue alone, read with one request, instead of every queue with all
// their capabilities; empty, or a queue the server does not have, gives the list of every queue.
std::unique_ptr<TPrinter> NewPrinterDevice(const std::string& queue = {});
// Tells every printer device that the print server's printers have changed (a printer added or deleted):
// a device reads its list again when it is next asked to select a printer that its list does not hold, and
// never during a document, so a job's settings are never reset under it. Any thread.
void MarkPrinterListsStale();
// Installs the factory behind NewPrinterDevice (the application at start-up, tests); null uninstalls it.
// Not thread-safe: set it before any use.
void SetPrinterFactory(std::function<std::unique_ptr<TPrinter>(const std::string& queue)> factory);

}  // namespace velm
