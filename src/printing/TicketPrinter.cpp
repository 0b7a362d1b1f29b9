/*
 * Answers settings questions about the selected printer from its record's capabilities, and keeps
 * the caller's choices in that record's current settings. The getters and setters go through
 * Selected(), which on first use loads the capabilities if needed and fills in the defaults, so
 * even a plain question can throw. Selecting a printer by name starts its settings afresh, so
 * choices of paper, tray or copies belong after the selection. Duplex is converted with the
 * orientation in force at each call, so orientation is set before duplex. Ticket() gathers the
 * outcome for one print job.
 */
#include "printing/TicketPrinter.h"

#include <algorithm>
#include <cstdlib>

#include "common/HarUtils.h"

namespace velm {

// Pinned lifts only the age limit: a record that was never loaded is not fresh even when pinned.
// The steady clock keeps changes of the system time out of the age.
bool TTicketPrinterRecord::Fresh() const {
  return Loaded && (Pinned || std::chrono::steady_clock::now() - LoadedAt < kFreshFor);
}

// Leaves Current and SettingsReady alone; the caller runs ResetSettings() when the new defaults
// are to apply.
void TTicketPrinterRecord::SetCapabilities(TPrinterCapabilities caps, std::chrono::steady_clock::time_point readAt) {
  Caps = std::move(caps);
  Loaded = true;
  LoadedAt = readAt;
  // The new capabilities may lack a default tray again, so the driver may be asked once more.
  DriverSourceChecked = false;
}

// Needs loaded capabilities, since the defaults are taken from Caps. Replacing Current as a whole
// first also drops an earlier custom paper and every other choice.
void TTicketPrinterRecord::ResetSettings() {
  SettingsReady = true;
  Current = TPrinterSettings{};
  Current.Paper = Caps.DefaultPaper;
  Current.Source = Caps.DefaultSource;
  Current.MediaType = Caps.DefaultMediaType;
  Current.Copies = Caps.CopiesDefault;
  Current.Orientation = OrientationFromIpp(Caps.OrientationDefault);
  Current.Duplex = DuplexFromSides(Caps.DefaultSides);
}

namespace {

// Between the page's binding and the sheet's (the same mapping both ways).
TDuplexOption SheetDuplex(TDuplexOption value, TPrinterOrientation orientation) {
  // Any orientation but portrait swaps the two edges. Swapping twice gives the first value back,
  // so one function serves both the setter and the getters.
  if (orientation == TPrinterOrientation::poPortrait) return value;
  if (value == TDuplexOption::doDuplexLongEdge) return TDuplexOption::doDuplexShortEdge;
  if (value == TDuplexOption::doDuplexShortEdge) return TDuplexOption::doDuplexLongEdge;
  return value;
}

}  // namespace

// Throws EPrinter without a printer, and also when the first use of the record finds its
// capabilities unreadable.
TPrinterTicket TTicketPrinter::Ticket() {
  TTicketPrinterRecord& record = RequireSelected();
  TPrinterTicket ticket;
  ticket.Printer = record.Name;
  ticket.PrinterType = record.PrinterType;
  ticket.Caps = record.Caps;
  ticket.Settings = record.Current;
  ticket.Title = Title;
  return ticket;
}

// Null means that no printer is selected; a printer that cannot be read throws instead. The cast
// relies on every entry of the list holding a TTicketPrinterRecord.
TTicketPrinterRecord* TTicketPrinter::Selected() {
  const TPrinterEntry* entry = SelectedEntry();
  if (!entry) return nullptr;
  auto& record = static_cast<TTicketPrinterRecord&>(*entry->Device);
  // The first printer is selected without asking the device when the list is filled: set it up now.
  if (!record.SettingsReady) {
    std::string error;
    // Age counts only until the settings are ready. After that the record is used as it stands
    // until DoSelectPrinter selects it again.
    if (!record.Fresh() && !LoadCapabilities(record, &error)) throw EPrinter(error);
    record.ResetSettings();
  }
  return &record;
}

TTicketPrinterRecord& TTicketPrinter::RequireSelected() {
  TTicketPrinterRecord* record = Selected();
  if (!record) throw EPrinter("No printers defined!");
  return *record;
}

// Returns the position in the printer list, or -1 for a name that is not listed or a printer that
// cannot be read. Case is ignored and the first match wins.
int TTicketPrinter::DoSelectPrinter(const std::string& name) {
  auto& entries = PrinterEntries();
  int index = -1;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (EqualsIgnoreCaseAscii(entries[i].Name, name)) {
      index = static_cast<int>(i);
      break;
    }
  if (index < 0) return -1;
  // LoadCapabilities is pure virtual here, so it must not be reached once the derived device is
  // gone.
  if (Destroying()) return index;
  auto& record = static_cast<TTicketPrinterRecord&>(*entries[static_cast<std::size_t>(index)].Device);
  // A printer whose attributes cannot be read cannot be selected.
  if (!record.Fresh() && !LoadCapabilities(record, nullptr)) return -1;
  // Selecting the printer that is already selected also discards its settings.
  record.ResetSettings();
  return index;
}

// ------------------------------------------------------------------------------------------------ papers

void TTicketPrinter::DoListPapers(std::vector<TNamedId>& list) {
  TTicketPrinterRecord* record = Selected();
  if (!record) return;
  for (const auto& paper : record->Caps.Papers) list.push_back({paper.Name, paper.Id});
}

std::string TTicketPrinter::DoGetDefaultPaperName() {
  TTicketPrinterRecord* record = Selected();
  return record ? record->Caps.DefaultPaper : std::string();
}

std::string TTicketPrinter::DoGetPaperName() {
  TTicketPrinterRecord* record = Selected();
  if (!record) return {};
  // The custom name hides the listed paper, which stays in Current.Paper.
  return record->Current.CustomPaper.empty() ? record->Current.Paper : record->Current.CustomPaper;
}

void TTicketPrinter::DoSetPaperName(const std::string& name) {
  TTicketPrinterRecord* record = Selected();
  if (!record) return;
  // A name that is not listed changes nothing. A listed one must clear CustomPaper, or the custom
  // size would go on taking precedence.
  if (const TPrinterPaper* paper = record->Caps.FindPaper(name)) {
    record->Current.Paper = paper->Name;
    record->Current.CustomPaper.clear();
  }
}

// A size of one of the printer's papers is that paper (with its margins); any other must lie in the
// printer's custom range, or the print server would print it on whatever paper it finds nearest.
bool TTicketPrinter::DoSetCustomPaper(const std::string& name, std::int32_t width, std::int32_t height) {
  TTicketPrinterRecord* record = Selected();
  if (!record) return false;
  constexpr int kSlack = 50;  // half a millimetre: Custom.4x6in is the 4x6 paper
  // Both sides must lie within the slack, and the first such paper wins. For a listed 10160 x
  // 15240, a request for 10150 x 15250 is 10 off on each side and becomes 10160 x 15240.
  for (const TPrinterPaper& paper : record->Caps.Papers)
    if (std::abs(paper.Width - width) <= kSlack && std::abs(paper.Height - height) <= kSlack) {
      width = paper.Width;
      height = paper.Height;
      break;
    }
  // True whenever the loop above adopted a paper's size. Such a size skips the custom range check,
  // as a listed paper need not lie within that range.
  const bool isPaper =
      std::any_of(record->Caps.Papers.begin(), record->Caps.Papers.end(),
                  [&](const TPrinterPaper& p) { return p.Width == width && p.Height == height; });
  if (!isPaper && !record->Caps.AcceptsCustomSize(width, height)) return false;
  record->Current.CustomPaper = name;
  record->Current.CustomWidth = width;
  record->Current.CustomHeight = height;
  return true;
}

TPrinterPaper TTicketPrinter::CustomPaperOf(const TTicketPrinterRecord& record) {
  const auto& s = record.Current;
  // Exact comparison is enough, because DoSetCustomPaper stored the listed paper's own size when
  // it was close.
  for (const TPrinterPaper& paper : record.Caps.Papers)
    if (paper.Width == s.CustomWidth && paper.Height == s.CustomHeight) return paper;
  TPrinterPaper paper;
  paper.Name = s.CustomPaper;
  paper.Width = s.CustomWidth;
  paper.Height = s.CustomHeight;
  paper.Left = record.Caps.CustomLeft;
  paper.Top = record.Caps.CustomTop;
  paper.Right = record.Caps.CustomRight;
  paper.Bottom = record.Caps.CustomBottom;
  return paper;
}

// Returns 0 with area filled, or -1 with area untouched: in raw mode, without printers, or for an
// unknown name.
int TTicketPrinter::DoGetPaperRect(const std::string& name, TPaperArea& area) {
  if (RawMode() || Printers().empty()) return -1;
  TTicketPrinterRecord* record = Selected();
  if (!record) return -1;
  const TPrinterPaper* paper = record->Caps.FindPaper(name);
  TPrinterPaper custom;
  // The current custom name goes before a listed paper of the same name.
  if (!record->Current.CustomPaper.empty() && EqualsIgnoreCaseAscii(name, record->Current.CustomPaper)) {
    custom = CustomPaperOf(*record);
    paper = &custom;
  }
  if (!paper) return -1;
  const int xdpi = DoGetXDPI();
  const int ydpi = DoGetYDPI();
  // Hundredths of a millimetre to pixels, 2540 to the inch: a width of 21000 at 300 dpi is 2480.3,
  // so 2480.
  auto x = [&](int hundredths) { return static_cast<std::int32_t>(RoundHalfEven(hundredths * xdpi / 2540.0)); };
  auto y = [&](int hundredths) { return static_cast<std::int32_t>(RoundHalfEven(hundredths * ydpi / 2540.0)); };
  TPaperArea portrait;
  portrait.PaperBounds = TRect{0, 0, x(paper->Width), y(paper->Height)};
  // Size and margin are rounded separately, so equal left and right margins stay equal in pixels:
  // a margin of 423 at 300 dpi is 50, which puts the right edge at 2480 - 50 = 2430.
  portrait.PrintableBounds = TRect{x(paper->Left), y(paper->Top), x(paper->Width) - x(paper->Right),
                                   y(paper->Height) - y(paper->Bottom)};
  // The turn comes last, because XDPI belongs to the paper's width and YDPI to its height as
  // listed.
  area = OrientPaperArea(portrait, record->Current.Orientation);
  return 0;
}

// ------------------------------------------------------------------------------------------------- trays

void TTicketPrinter::DoListBins(std::vector<TNamedId>& list) {
  TTicketPrinterRecord* record = Selected();
  if (!record) return;
  // Tray ids are just positions in the list counted from 1, unlike paper ids, which come from the
  // capabilities.
  std::int32_t id = 1;
  for (const auto& source : record->Caps.Sources) list.push_back({source, id++});
}

std::string TTicketPrinter::DoGetDefaultBinName() {
  TTicketPrinterRecord* record = Selected();
  if (!record) return {};
  if (record->Caps.DefaultSource.empty() && !record->DriverSourceChecked) {
    // Set before the call, so an empty answer is not asked for again until SetCapabilities runs.
    // The answer goes into Caps, not into the chosen tray.
    record->DriverSourceChecked = true;
    record->Caps.DefaultSource = DriverDefaultSource(*record);
  }
  return record->Caps.DefaultSource;
}

std::string TTicketPrinter::DoGetBinName() {
  TTicketPrinterRecord* record = Selected();
  if (!record) return {};
  // No tray chosen yet: the printer takes its default tray.
  return record->Current.Source.empty() ? DoGetDefaultBinName() : record->Current.Source;
}

void TTicketPrinter::DoSetBinName(const std::string& name) {
  TTicketPrinterRecord* record = Selected();
  if (!record) throw EPrinter("DoSetBinName error : unable to get current DevMode");
  for (const auto& source : record->Caps.Sources)
    if (EqualsIgnoreCaseAscii(source, name)) {
      // Keeps the printer's own spelling rather than the caller's. Names without a match go to the
      // base class below.
      record->Current.Source = source;
      return;
    }
  TPrinter::DoSetBinName(name);
}

void TTicketPrinter::DoListMediaTypes(std::vector<TNamedId>& list) {
  TTicketPrinterRecord* record = Selected();
  if (!record) return;
  std::int32_t id = 1;
  for (const auto& type : record->Caps.MediaTypes) list.push_back({type, id++});
}

std::string TTicketPrinter::DoGetMediaTypeName() {
  TTicketPrinterRecord* record = Selected();
  return record ? record->Current.MediaType : std::string();
}

void TTicketPrinter::DoSetMediaTypeName(const std::string& name) {
  TTicketPrinterRecord* record = Selected();
  if (!record) return;
  for (const auto& type : record->Caps.MediaTypes)
    if (EqualsIgnoreCaseAscii(type, name)) {
      record->Current.MediaType = type;
      // Tells a type picked by the caller from the default that ResetSettings put in the same
      // field.
      record->Current.MediaTypeChosen = true;
    }
}

// ---------------------------------------------------------------------- copies, orientation, duplex

int TTicketPrinter::DoGetCopies() {
  TTicketPrinterRecord* record = Selected();
  return record && record->Current.Copies > 0 ? record->Current.Copies : 1;
}

void TTicketPrinter::DoSetCopies(int value) {
  // Zero and negative counts are ignored and the previous count stays.
  if (TTicketPrinterRecord* record = Selected(); record && value > 0) record->Current.Copies = value;
}

TPrinterOrientation TTicketPrinter::DoGetOrientation() {
  TTicketPrinterRecord* record = Selected();
  return record ? record->Current.Orientation : TPrinterOrientation::poPortrait;
}

// The settings keep what a printer's settings record holds: portrait or landscape only (a reverse
// orientation is stored as the other one: reverse landscape as portrait, reverse portrait as landscape),
// and the two-sided binding in terms of the sheet, so a page's long edge in any orientation but portrait
// is the sheet's short edge.
void TTicketPrinter::DoSetOrientation(TPrinterOrientation value) {
  if (value == TPrinterOrientation::poReverseLandscape) value = TPrinterOrientation::poPortrait;
  if (value == TPrinterOrientation::poReversePortrait) value = TPrinterOrientation::poLandscape;
  // The stored duplex is not converted here. Long edge set in landscape is stored as short edge
  // and read back as long edge; after a change to portrait it reads as short edge.
  if (TTicketPrinterRecord* record = Selected()) record->Current.Orientation = value;
}

TDuplexOption TTicketPrinter::DoGetDuplex() {
  TTicketPrinterRecord* record = Selected();
  return record ? SheetDuplex(record->Current.Duplex, record->Current.Orientation) : TDuplexOption::doSimplex;
}

TDuplexOption TTicketPrinter::DoGetDefaultDuplex() {
  TTicketPrinterRecord* record = Selected();
  return record ? SheetDuplex(DuplexFromSides(record->Caps.DefaultSides), record->Current.Orientation)
                : TDuplexOption::doSimplex;
}

void TTicketPrinter::DoSetDuplex(TDuplexOption value) {
  if (TTicketPrinterRecord* record = Selected())
    record->Current.Duplex = SheetDuplex(value, record->Current.Orientation);
}

bool TTicketPrinter::DoCanRenderCopies() {
  if (Printers().empty()) return true;
  TTicketPrinterRecord* record = Selected();
  return !record || record->Caps.CopiesMax > 1;
}

int TTicketPrinter::Resolution(bool horizontal) {
  // Raw mode and an empty list are settled before Selected(), so they never cause capabilities to
  // be loaded.
  if (RawMode() || Printers().empty()) return 72;
  TTicketPrinterRecord* record = Selected();
  if (!record) return 72;
  const int dpi = horizontal ? record->Caps.XDpi : record->Caps.YDpi;
  // Queues that report no resolution (raw queues, some drivers) are drawn for a common laser resolution.
  return dpi > 0 ? dpi : 300;
}

}  // namespace velm
