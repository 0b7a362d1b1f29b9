// Plain text files laid out in lines and pages and drawn with pango on the printer's canvas.
//
// The layout is made when the file object is created: the text is measured on a 96-dpi canvas (unhinted,
// so that the measures scale exactly to the device), each line of the file is wrapped at spaces to the
// width between the margins (or kept whole without wrapping), justified lines are padded with extra
// spaces, and the lines are cut into pages of as many lines as the height between the margins holds.
//
// Threads: the job runner's thread, like every file object; no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "documents/FileBase.h"
#include "printing/HarPrinters.h"
#include "documents/render/PrinterCanvas.h"

namespace velm {

class TFileWTXT : public TFileBase {
 public:
  // The alignments of the settings' Alignment value.
  enum : std::int32_t { kLeft = 0, kCenter = 1, kRight = 2, kJustify = 3, kNoWrap = 4 };

  // Reads the file (UTF-8; a byte-order mark is skipped), puts the device in the settings' orientation
  // and lays the text out for the device's page and resolution. Throws EPrinter when the file cannot be
  // read, is not UTF-8 text or asks for an impossible font size. A font family that is not installed
  // falls back to a similar one; the event log says which one prints.
  TFileWTXT(TJobFileTXTInfo& info, TPrinter& device);
  // Gives the device back the orientation it had before this file object.
  ~TFileWTXT() override;

  // Prints the pages (1-based decimal numbers) one canvas page each. Begins a document when the device is
  // not printing yet and then ends it (its job id is the result; 0 for a document begun by the caller);
  // an empty list aborts such a document. A page entry that is not an integer or not a page of the text
  // throws EPrinter; the pages drawn before it are still printed.
  std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
  std::int32_t GetPageCount() override { return PageCount; }

  const std::vector<std::string>& LaidOutLines() const { return Lines; }
  std::int32_t GetLineHeight() const { return LineHeight; }
  std::int32_t GetLinesPerPage() const { return LinesPerPage; }
  // The family the text prints in (the requested one, or what fontconfig fell back to).
  const std::string& FamilyUsed() const { return Family; }

  // "#RRGGBB" or "#RGB" ("#" optional) as 0xRRGGBB; any other text is black.
  static std::uint32_t ParseColor(const std::string& text);

 private:
  struct TMargins {
    std::int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  };
  TMargins Margins();
  void Layout(const std::vector<std::string>& source);
  void ApplyOrientation();
  // Back to the orientation the device had before this object; not during a document another call began.
  void RestoreOrientation() noexcept;

  TJobFileTXTInfo& Settings;
  TCanvasFont Font;
  std::string Family;
  std::vector<std::string> Lines;
  std::int32_t PageCount = 1;
  std::int32_t LineHeight = 1;    // device pixels
  std::int32_t LinesPerPage = 1;  // at least 1
  std::optional<TPrinterOrientation> PreviousOrientation;
};

// Registers the text kind ("file_type" 6) with the job file kinds. At start-up, before any job.
void RegisterTxtKind();

}  // namespace velm
