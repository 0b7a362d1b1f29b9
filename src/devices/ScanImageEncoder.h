// Turns a scanned page into the bytes a page receives: JPEG, PNG, TIFF or a one-page PDF, black and white
// by threshold or dithering. FreeImage encodes the pictures, cairo draws the PDF.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "devices/ClientScanJobParser.h"
#include "devices/ScannerBackend.h"

namespace velm {

// The document information of a scan PDF.
struct TScanPdfInfo {
  std::string Title;  // empty: "Scan-YYYY-MM-DD-HH-NN-SS" of Created in local time
  std::string Author;
  std::string Creator;
  std::string Producer;
  std::time_t Created = 0;
};

// The document information of the agent's scan PDFs: the company as author, the product as creator, the
// product and its version as producer, now as the creation time.
TScanPdfInfo AgentScanPdfInfo(const std::string& title);

// Encodes page as job asks. Black and white (pixel mode 2): a threshold ("threshold": brighter pixels
// become white) or dithering method "dither" - 1 of the image library gives a 1-bit picture, written as
// 1-bit PNG or TIFF, as 8-bit grey JPEG (JPEG has no 1-bit form) or inside the PDF. Colour and grey are
// written as they are. The PDF page measures the picture at the job's resolution (pixels / dpi * 72,
// rounded to whole points). Throws std::runtime_error when the image library fails. Any thread.
std::vector<std::uint8_t> EncodeScanPage(const TScanPage& page, const TClientScanJobParser& job,
                                         const TScanPdfInfo& pdfInfo);

// Replaces the Producer entry of a PDF's document information (cairo writes its own and offers no way to
// set it) and moves the cross-reference offsets that follow. False when the PDF has no Producer entry or
// no classic cross-reference table; pdf is then unchanged.
bool SetPdfProducer(std::string& pdf, const std::string& producer);

}  // namespace velm
