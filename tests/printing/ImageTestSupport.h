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

// Files written byte by byte that only claim a size: their headers say width x height, with no pixels
// behind them.
inline std::string BigEndian32(std::uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string PngClaiming(std::uint32_t width, std::uint32_t height) {
  auto crc32 = [](const std::string& data) {
    std::uint32_t c = 0xffffffffu;
    for (unsigned char byte : data) {
      c ^= byte;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xffffffffu;
  };
  auto chunk = [&](const std::string& type, const std::string& body) {
    return BigEndian32(static_cast<std::uint32_t>(body.size())) + type + body +
           BigEndian32(crc32(type + body));
  };
  const std::string header =
      BigEndian32(width) + BigEndian32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", "") + chunk("IEND", "");
}
inline std::string TiffClaiming(std::uint32_t width, std::uint32_t height) {
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  auto le32 = [](std::uint32_t v) {
    return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    return le16(tag) + le16(type) + le32(1) +
           (type == 3 ? le16(static_cast<std::uint16_t>(value)) + le16(0) : le32(value));
  };
  const std::uint32_t dataOffset = 8 + 2 + 8 * 12 + 4;
  std::string tiff = "II*" + std::string(1, '\0') + le32(8) + le16(8);
  tiff += entry(256, 4, width) + entry(257, 4, height) + entry(258, 3, 1) + entry(259, 3, 1) +
          entry(262, 3, 1) + entry(273, 4, dataOffset) + entry(278, 4, height) +
          entry(279, 4, (width + 7) / 8 * height);
  return tiff + le32(0) + std::string(64, '\0');
}

// The JPEG with an EXIF segment (APP1, right after the start marker) whose only tag is the orientation
// (1 to 8 by the standard; any value is written). big: the segment's numbers in big-endian order ("MM"),
// else little-endian ("II"), as cameras write either.
inline std::string WithExifOrientation(const std::string& jpeg, std::uint16_t orientation, bool big = true) {
  auto u16 = [&](std::uint16_t v) {
    return big ? std::string{char(v >> 8), char(v)} : std::string{char(v), char(v >> 8)};
  };
  auto u32 = [&](std::uint32_t v) {
    const auto high = static_cast<std::uint16_t>(v >> 16), low = static_cast<std::uint16_t>(v);
    return big ? u16(high) + u16(low) : u16(low) + u16(high);
  };
  // TIFF header, one directory of one entry (tag 0x0112, SHORT, count 1, value padded to 4 bytes), no next.
  const std::string tiff = std::string(big ? "MM" : "II") + u16(42) + u32(8) + u16(1) + u16(0x0112) + u16(3) +
                           u32(1) + u16(orientation) + u16(0) + u32(0);
  const std::string body = std::string("Exif\0\0", 6) + tiff;
  const std::string segment =
      std::string("\xff\xe1", 2) + BigEndian32(static_cast<std::uint32_t>(body.size() + 2)).substr(2) + body;
  EXPECT_EQ(jpeg.compare(0, 2, "\xff\xd8"), 0) << "not a JPEG";
  return jpeg.substr(0, 2) + segment + jpeg.substr(2);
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
