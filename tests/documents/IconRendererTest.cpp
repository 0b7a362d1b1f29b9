// Printer icons through the real render worker, as printer lists get them: images from printers decoded and
// scaled in the worker, what it refuses, lists longer than one worker takes, and workers that fail.
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "documents/RenderWire.h"
#include "documents/WorkerIconRenderer.h"
#include "runtime/EventLog.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;
using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// An opaque picture of one colour as PNG bytes.
std::string SolidPng(int width, int height, double red, double green, double blue) {
  SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height), cairo_surface_destroy);
  cairo_t* cr = cairo_create(surface.get());
  cairo_set_source_rgb(cr, red, green, blue);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string png;
  EXPECT_EQ(cairo_surface_write_to_png_stream(surface.get(), Append, &png), CAIRO_STATUS_SUCCESS);
  return png;
}

struct Decoded {
  int width = 0, height = 0;
  SurfacePtr surface{nullptr, cairo_surface_destroy};
  // The pixel's alpha and red (0..255, premultiplied as cairo keeps them).
  std::pair<int, int> AlphaRed(int x, int y) const {
    const auto* row =
        cairo_image_surface_get_data(surface.get()) + y * cairo_image_surface_get_stride(surface.get());
    std::uint32_t pixel;
    std::memcpy(&pixel, row + 4 * x, 4);
    return {static_cast<int>(pixel >> 24), static_cast<int>((pixel >> 16) & 0xff)};
  }
};

Decoded Decode(const std::string& png) {
  struct Reader {
    const std::string& data;
    std::size_t at = 0;
  } reader{png};
  auto read = [](void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<Reader*>(closure);
    if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data.data() + r->at, length);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
  };
  Decoded d;
  d.surface.reset(cairo_image_surface_create_from_png_stream(read, &reader));
  if (cairo_surface_status(d.surface.get()) == CAIRO_STATUS_SUCCESS) {
    d.width = cairo_image_surface_get_width(d.surface.get());
    d.height = cairo_image_surface_get_height(d.surface.get());
  }
  return d;
}

// The event log's entries while it lives.
class LogCapture {
 public:
  LogCapture() {
    logger().ForwardTo([this](LogKind, const std::string& text) {
      std::lock_guard guard(mutex_);
      text_ += text + "\n";
    });
  }
  ~LogCapture() { logger().ForwardTo(nullptr); }
  std::string Text() {
    std::lock_guard guard(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;  // guards text_ (entries may come from any thread)
  std::string text_;
};

TEST(IconRenderer, IconsAreSquaresCentredOnTransparencyAndWhatIsNoPictureHasNone) {
  // A PNG header that claims 100,000 x 100,000 pixels, with nothing after it.
  const unsigned char huge[] = {0x89, 'P',  'N', 'G', '\r', '\n', 0x1a, '\n', 0,    0,    0,
                                13,   'I',  'H', 'D', 'R',  0,    1,    0x86, 0xa0, 0,    1,
                                0x86, 0xa0, 8,   2,   0,    0,    0,    0x2e, 0x2c, 0x6e, 0x7c};
  const unsigned char jpeg[] = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1};
  const std::string wide = SolidPng(64, 32, 1, 0, 0);
  const std::vector<std::string> images = {
      wide,
      std::string(reinterpret_cast<const char*>(huge), sizeof huge),
      // A real picture past the pixel bound: a few hundred kilobytes that would decode to 100 MB.
      SolidPng(5000, 5000, 1, 1, 1),
      std::string(reinterpret_cast<const char*>(jpeg), sizeof jpeg),
      "not a picture",
      wide.substr(0, wide.size() / 2),  // cut off
      std::string(TIconRenderer::kMaxImageBytes + 1, 'x'),
      "",
      SolidPng(10, 40, 0, 0, 1),
  };
  LogCapture log;
  const std::vector<std::string> squares = TWorkerIconRenderer().SquarePngs(images, 32);
  ASSERT_EQ(squares.size(), images.size());
  const Decoded red = Decode(squares[0]);
  ASSERT_EQ(std::make_pair(red.width, red.height), std::make_pair(32, 32));
  // 64 x 32 fits as 32 x 16, rows 8 to 23: above is transparent, the middle is red.
  EXPECT_EQ(red.AlphaRed(16, 2).first, 0);
  EXPECT_EQ(red.AlphaRed(16, 16), std::make_pair(255, 255));
  for (std::size_t i = 1; i <= 7; ++i) EXPECT_EQ(squares[i], "") << "image " << i;
  const Decoded blue = Decode(squares[8]);
  EXPECT_EQ(std::make_pair(blue.width, blue.height), std::make_pair(32, 32));
  EXPECT_EQ(blue.AlphaRed(2, 16).first, 0);  // 10 x 40 fits as 8 x 32, centred
  // Pictures it refuses are no failure of the worker.
  EXPECT_EQ(log.Text().find("Printer icons could not be decoded"), std::string::npos) << log.Text();
}

TEST(IconRenderer, AListLongerThanOneWorkerTakesIsSplitAndKeepsItsOrder) {
  std::vector<std::string> images;
  for (std::size_t i = 0; i < renderwire::kMaxIcons + 6; ++i)
    images.push_back(SolidPng(1 + static_cast<int>(i), 1 + static_cast<int>(i), i % 2 ? 1 : 0, 0, 0));
  const std::vector<std::string> squares = TWorkerIconRenderer().SquarePngs(images, 16);
  ASSERT_EQ(squares.size(), images.size());
  for (std::size_t i = 0; i < squares.size(); ++i) {
    const Decoded d = Decode(squares[i]);
    ASSERT_EQ(std::make_pair(d.width, d.height), std::make_pair(16, 16)) << "image " << i;
    EXPECT_EQ(d.AlphaRed(8, 8), std::make_pair(255, i % 2 ? 255 : 0)) << "image " << i;
  }
}

// Programs in the worker's place: a crash, a hang and an answer that is no frame leave the icons empty, say
// why in the event log, and the real worker answers again afterwards.
TEST(IconRenderer, AWorkerThatCrashesHangsOrBabblesLeavesNoIconsAndSaysWhy) {
  TempDir dir;
  const char* real = std::getenv("VELM_RENDER_WORKER");
  ASSERT_NE(real, nullptr);
  const std::string worker = real;
  const std::vector<std::string> images = {SolidPng(8, 8, 1, 0, 0), SolidPng(9, 9, 0, 1, 0)};
  const struct {
    const char* script;
    const char* logged;
  } cases[] = {
      {"kill -SEGV $$",
       "Printer icons could not be decoded: the render worker stopped unexpectedly (signal 11)"},
      {"exec sleep 30", "Printer icons could not be decoded: decoding took longer than 1 seconds"},
      {"printf 'Z\\000\\000\\000\\000' >&0; sleep 30",
       "Printer icons could not be decoded: the render worker stopped"},
  };
  for (const auto& c : cases) {
    const fs::path program = dir.Path() / "worker.sh";
    WriteFileText(program, std::string("#!/bin/sh\n") + c.script + "\n");
    fs::permissions(program, fs::perms::owner_all);
    ::setenv("VELM_RENDER_WORKER", program.c_str(), 1);
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const auto squares = TWorkerIconRenderer(std::chrono::seconds(1)).SquarePngs(images, 16);
    ::setenv("VELM_RENDER_WORKER", worker.c_str(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.script;
    EXPECT_EQ(squares, std::vector<std::string>(2)) << c.script;
    EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.script << ": " << log.Text();
  }
  EXPECT_EQ(Decode(TWorkerIconRenderer().SquarePngs(images, 16)[1]).width, 16);
}

}  // namespace
}  // namespace velm
