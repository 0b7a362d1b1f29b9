// Turns a scanned page into the bytes a page receives: JPEG, PNG, TIFF or a one-page PDF, black and white
// by threshold or dithering. FreeImage encodes the pictures, cairo draws the PDF. Only the scanner worker
// (velm-scanner) links this (with the tests of the encodings): the agent gets the encoded bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/ClientScanJobParser.h"
#include "devices/ScannerBackend.h"

namespace velm {

// Encodes page as encoding asks. Black and white (pixel mode 2): a threshold ("threshold": brighter pixels
// become white) or dithering method "dither" - 1 of the image library gives a 1-bit picture, written as
// 1-bit PNG or TIFF, as 8-bit grey JPEG (JPEG has no 1-bit form) or inside the PDF. Colour and grey are
// written as they are. The PDF page measures the picture at the resolution (pixels / dpi * 72, rounded to
// whole points). Throws std::runtime_error when the image library fails. Any thread.
std::vector<std::uint8_t> EncodeScanPage(const TScanPage& page, const TScanEncoding& encoding);
// The same for a page's job.
inline std::vector<std::uint8_t> EncodeScanPage(const TScanPage& page, const TClientScanJobParser& job,
                                                const TScanPdfInfo& pdfInfo) {
  return EncodeScanPage(page, job.Encoding(pdfInfo));
}

// Replaces the Producer entry of a PDF's document information (cairo writes its own and offers no way to
// set it) and moves the cross-reference offsets that follow. False when the PDF has no Producer entry or
// no classic cross-reference table; pdf is then unchanged.
bool SetPdfProducer(std::string& pdf, const std::string& producer);

}  // namespace velm
