// Multi-page TIFF files printed page by page on the printer's canvas, with the sizing, turning,
// automatic rotation, centring and grey-scale settings of the page kinds.
//
// Threads: the job runner's thread, like every file object; no lock.
#pragma once

#include <cstdint>

#include "documents/FileBase.h"
#include "printing/HarPrinters.h"
#include "documents/render/ImageLibrary.h"

namespace velm {

class TFileWTIF : public TFileBase {
 public:
  // Opens the file read-only. Throws EPrinter("Could not load TIF file.") when it is no TIFF the image
  // library can open.
  TFileWTIF(TJobFileTIFInfo& info, TPrinter& device);

  // Prints the pages (1-based decimal numbers) one canvas page each, in the list's order. Begins a
  // document when the device is not printing and ends it (its job id is the result; 0 inside a document
  // the caller began); an empty list aborts such a document. An entry that is not an integer or not a
  // page of the file fails before its page starts; the pages drawn before it are still printed. Pages
  // are read one at a time; each converted page is freed once the canvas has written it.
  std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
  std::int32_t GetPageCount() override;

 private:
  struct TPlacement {
    TRect Dest;        // canvas rectangle of the page after turning
    int QuarterTurns;  // clockwise, 0 to 3
  };
  // Where a width x height page of the given resolution lands (the sizing, rotation and centring
  // settings; automatic rotation decided for this page).
  TPlacement Place(unsigned width, unsigned height, double dpiX, double dpiY);
  // Reads page number (1-based) as a picture for the canvas, grey when asked, and its resolution.
  TCanvasImage ReadPage(int number, double& dpiX, double& dpiY);

  TJobFileTIFInfo& Settings;
  // The descriptor readers of the two openings below (declared first: they outlive them).
  std::unique_ptr<TFdReader> Readers[2];
  TMultiBitmap MultiPageImage;
  TMultiBitmap PageHeaders;  // the same file read without pixels, for the size of a page
};

// Registers the TIFF kind ("file_type" 8). At start-up, before any job.
void RegisterTifKind();

}  // namespace velm
