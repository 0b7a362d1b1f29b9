#include "documents/render/FileWTIF.h"

#include <FreeImage.h>

#include <algorithm>

#include "documents/RenderClient.h"
#include "documents/render/PagePlacement.h"
#include "documents/render/PrinterCanvas.h"

namespace velm {

namespace {

// A page of the multi-page file, locked for reading and unlocked unchanged.
class TLockedPage {
 public:
  TLockedPage(FIMULTIBITMAP* file, int index) : file_(file), page_(FreeImage_LockPage(file, index)) {}
  ~TLockedPage() {
    if (page_) FreeImage_UnlockPage(file_, page_, FALSE);
  }
  TLockedPage(const TLockedPage&) = delete;
  TLockedPage& operator=(const TLockedPage&) = delete;
  FIBITMAP* get() const { return page_; }

 private:
  FIMULTIBITMAP* file_;
  FIBITMAP* page_;
};

}  // namespace

TFileWTIF::TFileWTIF(TJobFileTIFInfo& info, TPrinter& device) : TFileBase(info, device), Settings(info) {
  InitImageLibrary();
  if (info.DataFd >= 0) {
    // The render worker's file is a descriptor; each opening reads it through a reader of its own.
    Readers[0] = std::make_unique<TFdReader>(info.DataFd);
    Readers[1] = std::make_unique<TFdReader>(info.DataFd);
    if (FreeImage_GetFileTypeFromHandle(Readers[0]->IO(), Readers[0]->Handle(), 0) == FIF_TIFF)
      MultiPageImage.reset(FreeImage_OpenMultiBitmapFromHandle(FIF_TIFF, Readers[0]->IO(), Readers[0]->Handle(), 0));
    if (MultiPageImage)
      PageHeaders.reset(FreeImage_OpenMultiBitmapFromHandle(FIF_TIFF, Readers[1]->IO(), Readers[1]->Handle(),
                                                            FIF_LOAD_NOPIXELS));
  } else {
    const std::string path = info.DataPath.empty() ? info.FullPath() : info.DataPath;
    if (FreeImage_GetFileType(path.c_str(), 0) == FIF_TIFF)
      MultiPageImage.reset(FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), FALSE, TRUE, FALSE, 0));
    if (MultiPageImage)
      PageHeaders.reset(
          FreeImage_OpenMultiBitmap(FIF_TIFF, path.c_str(), FALSE, TRUE, FALSE, FIF_LOAD_NOPIXELS));
  }
  if (!MultiPageImage || !PageHeaders || FreeImage_GetPageCount(MultiPageImage.get()) < 1)
    throw EPrinter("Could not load TIF file.");
  // Each page is found by walking the directories from the first, so a file of very many of them would take
  // hours before a pass reached its page bound: refused whole instead.
  if (FreeImage_GetPageCount(MultiPageImage.get()) > kMaxRenderPages)
    throw EPrinter(info.FileName + ": the TIFF file has more than " + std::to_string(kMaxRenderPages) + " pages");
}

std::int32_t TFileWTIF::GetPageCount() { return FreeImage_GetPageCount(MultiPageImage.get()); }

TFileWTIF::TPlacement TFileWTIF::Place(unsigned width, unsigned height, double dpiX, double dpiY) {
  const double PW = Device.PageWidth();
  const double PH = Device.PageHeight();
  // The page's size on the printer; at least a pixel, so that fitting stays finite.
  const std::int32_t WP = std::max(RoundPixels(width * Device.XDPI() / dpiX), 1);
  const std::int32_t HP = std::max(RoundPixels(height * Device.YDPI() / dpiY), 1);
  int turns = Settings.Rotation & 3;
  // Decided for every page: a landscape page is turned a quarter counter-clockwise.
  if (Settings.AutoRotate && Settings.Rotation == 0) turns = HP < WP ? 3 : 0;
  const bool sideways = turns % 2 == 1;
  const std::int32_t RW = sideways ? HP : WP;
  const std::int32_t RH = sideways ? WP : HP;
  if (Settings.Sizing == 1) return {FitCentred(RW, RH, PW, PH), turns};
  std::int32_t X = 0, Y = 0;
  if (Settings.AutoCenter) {
    X = CentreOffset(PW, RW);
    Y = CentreOffset(PH, RH);
  }
  return {{X, Y, X + RW, Y + RH}, turns};
}

TCanvasImage TFileWTIF::ReadPage(int number, double& dpiX, double& dpiY) {
  const std::string failure = "Could not read page " + std::to_string(number) + " of the TIF file.";
  ClearImageLibraryMessage();
  auto fail = [&] {
    const std::string reason = LastImageLibraryMessage();
    throw EPrinter(reason.empty() ? failure : failure + " " + reason);
  };
  {
    // The size first, from the page's header: a page too large is refused before it is decoded.
    TLockedPage header(PageHeaders.get(), number - 1);
    if (!header.get()) fail();
    if (!ImageSizeAllowed(FreeImage_GetWidth(header.get()), FreeImage_GetHeight(header.get())))
      throw EPrinter("Page " + std::to_string(number) + " of the TIF file is too large to print");
  }
  TLockedPage page(MultiPageImage.get(), number - 1);
  if (!page.get()) fail();
  dpiX = ImageDpi(FreeImage_GetDotsPerMeterX(page.get()));
  dpiY = ImageDpi(FreeImage_GetDotsPerMeterY(page.get()));
  // A copy of the page (grey when asked) that the canvas owns, so the page itself is unlocked at once.
  // A page that is grey already (black-and-white scans among them) is only copied, so that one bit
  // stays one bit.
  const FREE_IMAGE_COLOR_TYPE colours = FreeImage_GetColorType(page.get());
  const bool grey = colours == FIC_MINISBLACK || colours == FIC_MINISWHITE;
  TBitmap copy;
  if (Settings.Grayscale && !grey) {
    // The grey conversion takes standard bitmaps only (not 16 bits a channel).
    TBitmap standard;
    FIBITMAP* colour = page.get();
    if (FreeImage_GetImageType(colour) != FIT_BITMAP) {
      standard.reset(FreeImage_ConvertTo24Bits(colour));
      colour = standard.get();
    }
    if (colour) copy.reset(FreeImage_ConvertToGreyscale(colour));
  } else {
    copy.reset(FreeImage_Clone(page.get()));
  }
  TCanvasImage image = SurfaceFromBitmap(std::move(copy));
  if (!image.Surface) throw EPrinter(failure);
  return image;
}

std::uint32_t TFileWTIF::PrintPages(const std::vector<std::string>& pages) {
  return PrintInDocument([&](int& rendered) {
    const int count = GetPageCount();
    for (const std::string& entry : pages) {
      const int number = PageNumberOf(entry);
      if (number < 1 || number > count)
        throw EPrinter("Page " + entry + " does not exist in the TIF file (it has " + std::to_string(count) +
                       " pages)");
      double dpiX = 96, dpiY = 96;
      const TCanvasImage image = ReadPage(number, dpiX, dpiY);
      const TPlacement placement = Place(image.Width, image.Height, dpiX, dpiY);
      if (rendered > 0) Device.NewPage();
      Device.Canvas().DrawImage(placement.Dest, image.Surface.get(), image.Width, image.Height,
                                placement.QuarterTurns, image.Smooth);
      ++rendered;
    }
  });
}

void RegisterTifKind() {
  RegisterFileKind(TFileKind::Tif, [](TJobFileInfo& info, TPrinter& device) -> std::unique_ptr<TFileBase> {
    return std::make_unique<TFileWTIF>(static_cast<TJobFileTIFInfo&>(info), device);
  });
}

}  // namespace velm
