// Single pictures of any format the image library reads, printed on the printer's canvas. The picture's
// size and place can be fixed by parameters written into the file's own name ("label_PW=4_PH=6.png");
// otherwise it is fitted into the printable area at its top left corner. A picture that stores an EXIF
// orientation (a phone's photo) is stood upright first, as browsers show it: the size and place of the
// name are those of the upright picture. A JPEG goes into the printed PDF as it is, still compressed (only
// its header is read; the canvas turns it).
//
// Threads: the job runner's thread, like every file object; no lock.
#pragma once

#include <cstdint>

#include "documents/FileBase.h"
#include "printing/HarPrinters.h"
#include "documents/render/ImageLibrary.h"

namespace velm {

// The placement read from a file name (without folder), in inches; 0 for a parameter that is missing.
// Each of "PW=", "PH=", "PX=", "PY=" is followed by digits with at most one "." ("PW=2.5.1" reads as
// 2.5); "PH=" counts only when "PW=" gave a number. "PO=" is followed by 'L' (landscape) or 'P'
// (portrait); Orientation is 0 for anything else (the device's orientation stays).
struct TImageNameParameters {
  double Width = 0;
  double Height = 0;
  double X = 0;
  double Y = 0;
  char Orientation = 0;
};
TImageNameParameters ReadImageNameParameters(const std::string& fileName);

class TFileImage : public TFileBase {
 public:
  // Reads the picture (format from its content, else from its name's extension). Throws EPrinter("Could
  // not load image file.") for a file the image library cannot read, and a clear error for a picture too
  // large to print.
  TFileImage(TJobFileImageInfo& info, TPrinter& device);

  // Prints the picture once per entry (each must be "1"): a document of its own when the device is not
  // printing (its job id is the result, and the orientation goes back to what it was), else pages of
  // the caller's document (result 0). "PO=" sets the orientation before the document begins.
  std::uint32_t PrintPages(const std::vector<std::string>& pages) override;
  std::int32_t GetPageCount() override { return 1; }

 private:
  // The rectangle on the printable area: from the name's size and place, else fitted at the corner.
  TRect Place(const TImageNameParameters& name);

  TCanvasImage Image;
  double DpiX = 96;  // the picture's own resolution, along its stored rows and columns
  double DpiY = 96;
  TPictureTurn Turn;  // from stored to upright (EXIF orientation)
};

// Registers the image kind ("file_type" 0, and files recognised as pictures). At start-up, before any
// job.
void RegisterImageKind();

}  // namespace velm
