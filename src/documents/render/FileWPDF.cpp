#include "documents/render/FileWPDF.h"

#include <gio/gio.h>
#include <poppler.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/HarUtils.h"
#include "printing/HarPrinters.h"
#include "documents/render/PagePlacement.h"
#include "documents/render/PrinterCanvas.h"

namespace velm {

namespace {

struct PageDeleter {
  void operator()(PopplerPage* page) const { g_object_unref(page); }
};
using PagePtr = std::unique_ptr<PopplerPage, PageDeleter>;

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};

[[noreturn]] void Fail(TPdfError code) { throw EPrinter(PdfErrorText(code)); }

TPdfError FromGError(const GError* error) {
  if (!error) return TPdfError::Unknown;
  if (error->domain == POPPLER_ERROR) {
    switch (error->code) {
      case POPPLER_ERROR_ENCRYPTED:
        return TPdfError::Password;
      case POPPLER_ERROR_DAMAGED:
      case POPPLER_ERROR_BAD_CATALOG:
      case POPPLER_ERROR_INVALID:
        return TPdfError::Format;
      case POPPLER_ERROR_OPEN_FILE:
        return TPdfError::File;
      default:
        return TPdfError::Unknown;
    }
  }
  if (error->domain == G_IO_ERROR || error->domain == G_FILE_ERROR) return TPdfError::File;
  return TPdfError::Unknown;
}

}  // namespace

std::string PdfErrorText(TPdfError code) {
  switch (code) {
    case TPdfError::None:
      return "No error";
    case TPdfError::File:
      return "File not found or can't be opened";
    case TPdfError::Format:
      return "File is not a PDF document or is corrupted";
    case TPdfError::Password:
      return "Password required or invalid password";
    case TPdfError::Security:
      return "Security schema is not support";
    case TPdfError::Page:
      return "Page does not exist or data error";
    default:
      return "Unknown error";
  }
}

void TFileWPDF::GBytesDeleter::operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
void TFileWPDF::DocumentDeleter::operator()(PopplerDocument* document) const { g_object_unref(document); }

TFileWPDF::TFileWPDF(TJobFilePDFInfo& info, TPrinter& device)
    : TFileBase(info, device), Settings(info), PageRotation(info.Rotation) {
  // The whole file stays in memory for the life of the document; poppler reads pages from it on demand.
  std::unique_ptr<std::string> data;
  try {
    data = std::make_unique<std::string>(ReadFileData(info));
  } catch (const EPrinter&) {
    Fail(TPdfError::File);
  }
  const std::size_t size = data->size();
  Content.reset(g_bytes_new_with_free_func(
      data->data(), size, [](gpointer text) { delete static_cast<std::string*>(text); }, data.get()));
  data.release();  // the bytes own it now
  // An empty stream trips a precondition in poppler (no document and no error): it is no PDF.
  if (size == 0) Fail(TPdfError::Format);

  // Through a stream, not the byte-array entry points: those crash on a wrong password in this poppler.
  GInputStream* stream = g_memory_input_stream_new_from_bytes(Content.get());
  const std::string password = info.GetPassword();
  GError* error = nullptr;
  PopplerDocument* document = poppler_document_new_from_stream(
      stream, static_cast<goffset>(size), password.empty() ? nullptr : password.c_str(), nullptr, &error);
  g_object_unref(stream);  // the document keeps its own reference
  std::unique_ptr<GError, ErrorDeleter> owned(error);
  if (!document) Fail(FromGError(error));
  Document.reset(document);
}

TFileWPDF::~TFileWPDF() = default;

std::int32_t TFileWPDF::GetPageCount() { return Document ? poppler_document_get_n_pages(Document.get()) : 0; }

TFileWPDF::TPlacement TFileWPDF::Place(PopplerPage* page) {
  double widthPt = 0, heightPt = 0;  // the page's own /Rotate applied
  poppler_page_get_size(page, &widthPt, &heightPt);
  // A page without area would make the fit scale infinite and the rounding undefined.
  if (!(widthPt > 0 && heightPt > 0)) Fail(TPdfError::Page);
  const double W = widthPt * Device.XDPI() / 72.0;
  const double H = heightPt * Device.YDPI() / 72.0;
  const double PW = Device.PageWidth();
  const double PH = Device.PageHeight();
  const bool landscape = widthPt > heightPt;
  int R = PageRotation & 3;
  std::int32_t RW = 0, RH = 0, X = 0, Y = 0;

  if (Settings.Sizing == 1) {
    if (Settings.AutoRotate && R == 0 && landscape) R = 3;
    const bool sideways = R == 1 || R == 3;
    return {FitCentred(sideways ? H : W, sideways ? W : H, PW, PH), R};
  }

  if (!Settings.AutoRotate || R != 0) {
    RW = RoundPixels(R % 2 ? H : W);
    RH = RoundPixels(R % 2 ? W : H);
  } else {
    const bool areaWide = PW > PH;
    const bool areaNotTall = PW >= PH;
    if ((landscape && !areaWide) || (!landscape && areaNotTall)) {
      R = 3;
      RW = RoundPixels(H);
      RH = RoundPixels(W);
    } else {
      RW = RoundPixels(W);
      RH = RoundPixels(H);
    }
    const TPrinterOrientation wanted = (landscape ? areaWide : areaNotTall) ? TPrinterOrientation::poLandscape
                                                                            : TPrinterOrientation::poPortrait;
    if (Device.Orientation() != wanted) Device.SetOrientation(wanted);
  }
  if (RW == RoundPixels(PW) && RH == RoundPixels(PH)) {
    // A page exactly the size of the printable area belongs on the paper's corner, not the area's.
    const TPaperArea area = Device.PaperSize().PaperArea(Device.PaperSize().PaperName());
    X -= area.PrintableBounds.Left - area.PaperBounds.Left;
    Y -= area.PrintableBounds.Top - area.PaperBounds.Top;
  }
  if (Settings.AutoCenter) {
    X += CentreOffset(PW, RW);
    Y += CentreOffset(PH, RH);
  }
  return {{X, Y, X + RW, Y + RH}, R};
}

void TFileWPDF::Render(PopplerPage* page, const TPlacement& placement) {
  TPrinterCanvas& canvas = Device.Canvas();
  if (!Settings.Grayscale) {
    canvas.DrawPdfPage(page, placement.Dest, placement.Rotation, Settings.Annotations);
    return;
  }
  // Grey without rasterising: the page drawn into a group over white, then a saturation blend with
  // white takes every colour's saturation away. White, not black: where the group is only partly
  // covered (edge pixels) black would show through as a grey line.
  cairo_t* cr = canvas.Handle();
  const TRect& d = placement.Dest;
  cairo_save(cr);
  cairo_rectangle(cr, d.Left, d.Top, d.Width(), d.Height());
  cairo_clip(cr);
  cairo_push_group(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  canvas.DrawPdfPage(page, d, placement.Rotation, Settings.Annotations);
  cairo_set_operator(cr, CAIRO_OPERATOR_HSL_SATURATION);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
  cairo_restore(cr);
}

std::uint32_t TFileWPDF::PrintPages(const std::vector<std::string>& pages) {
  if (!Document) throw EPrinter("PDF document is not open");
  return PrintInDocument(
      [&](int& rendered) {
        const int count = GetPageCount();
        for (const std::string& entry : pages) {
          const int number = PageNumberOf(entry);
          if (number < 1 || number > count) Fail(TPdfError::Page);
          PagePtr page(poppler_document_get_page(Document.get(), number - 1));
          if (!page) Fail(TPdfError::Page);
          // The next canvas page starts only once this page is known to print, so that a failing entry
          // leaves no blank page behind.
          const TPlacement placement = Place(page.get());
          if (rendered > 0) Device.NewPage();
          Render(page.get(), placement);
          ++rendered;
        }
      },
      [this] { Device.SetOrientation(TPrinterOrientation::poPortrait); });
}

void RegisterPdfKind() {
  RegisterFileKind(TFileKind::Pdf, [](TJobFileInfo& info, TPrinter& device) -> std::unique_ptr<TFileBase> {
    return std::make_unique<TFileWPDF>(static_cast<TJobFilePDFInfo&>(info), device);
  });
}

}  // namespace velm
