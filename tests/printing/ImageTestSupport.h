// Picture fixtures written in the tests with the image library, and a scripted 72-dpi device on which one
// device pixel is one point of the printed PDF, so that where a picture lands can be read off the page.
#pragma once

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "printing/ScriptedDevice.h"

namespace velm::test {

// A 24-bit picture of width x height pixels at dpiX x dpiY (0: no resolution stored), filled blue with
// its top left quarter red, so that turns show.
inline FIBITMAP* MakeMarkedBitmap(int width, int height, double dpiX = 72, double dpiY = 72) {
  FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, height - 1 - y);  // rows are stored bottom-up
    for (int x = 0; x < width; ++x) {
      const bool red = x < width / 4 && y < height / 4;
      row[3 * x + FI_RGBA_RED] = red ? 255 : 0;
      row[3 * x + FI_RGBA_GREEN] = 0;
      row[3 * x + FI_RGBA_BLUE] = red ? 0 : 255;
    }
  }
  FreeImage_SetDotsPerMeterX(bitmap, static_cast<unsigned>(dpiX / 0.0254 + 0.5));
  FreeImage_SetDotsPerMeterY(bitmap, static_cast<unsigned>(dpiY / 0.0254 + 0.5));
  return bitmap;
}

inline std::filesystem::path SaveMarked(const std::filesystem::path& path, FREE_IMAGE_FORMAT format,
                                        int width, int height, double dpiX = 72, double dpiY = 72,
                                        int flags = 0) {
  FIBITMAP* bitmap = MakeMarkedBitmap(width, height, dpiX, dpiY);
  EXPECT_TRUE(FreeImage_Save(format, bitmap, path.c_str(), flags)) << path;
  FreeImage_Unload(bitmap);
  return path;
}

// A multi-page TIFF with one marked page per entry: {width, height, dpi}.
struct TTiffPage {
  int width, height;
  double dpi;
};
inline std::filesystem::path SaveMarkedTiff(const std::filesystem::path& path,
                                            const std::vector<TTiffPage>& pages) {
  FIMULTIBITMAP* file = FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), TRUE, FALSE, FALSE, 0);
  EXPECT_NE(file, nullptr) << path;
  for (const TTiffPage& page : pages) {
    FIBITMAP* bitmap = MakeMarkedBitmap(page.width, page.height, page.dpi, page.dpi);
    FreeImage_AppendPage(file, bitmap);
    FreeImage_Unload(bitmap);
  }
  EXPECT_TRUE(FreeImage_CloseMultiBitmap(file, 0));
  return path;
}

// A one-bit page of width x height pixels at 72 dpi, white with its top left quarter black; whiteFirst
// puts white at palette index 0 (as MINISWHITE files read back).
inline std::filesystem::path SaveOneBitTiff(const std::filesystem::path& path, int width, int height,
                                            bool whiteFirst) {
  FIBITMAP* bitmap = FreeImage_Allocate(width, height, 1);
  RGBQUAD* palette = FreeImage_GetPalette(bitmap);
  const BYTE first = whiteFirst ? 255 : 0;
  palette[0] = {first, first, first, 0};
  palette[1] = {BYTE(255 - first), BYTE(255 - first), BYTE(255 - first), 0};
  const int black = whiteFirst ? 1 : 0;
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, height - 1 - y);
    for (int x = 0; x < width; ++x) {
      const int index = x < width / 4 && y < height / 4 ? black : 1 - black;
      if (index)
        row[x / 8] |= BYTE(0x80 >> (x % 8));
      else
        row[x / 8] &= BYTE(~(0x80 >> (x % 8)));
    }
  }
  FreeImage_SetDotsPerMeterX(bitmap, 2835);
  FreeImage_SetDotsPerMeterY(bitmap, 2835);
  EXPECT_TRUE(FreeImage_Save(FIF_TIFF, bitmap, path.c_str(), TIFF_CCITTFAX4)) << path;
  FreeImage_Unload(bitmap);
  return path;
}

// Remembers whether the last document was dropped.
class RecordingDevice : public ScriptedDevice {
 public:
  using ScriptedDevice::ScriptedDevice;
  bool lastAborted = false;
  TPrinterOrientation orientationAtEnd = TPrinterOrientation::poPortrait;

 protected:
  std::int32_t DoEndDoc(bool aborted) override {
    lastAborted = aborted;
    orientationAtEnd = DoGetOrientation();
    return ScriptedDevice::DoEndDoc(aborted);
  }
};

}  // namespace velm::test
