// Pictures and TIFF files of client print jobs end to end: a ZIP job through the dispatcher to the
// private print server's Eve_Pdf queue, which keeps the PDF it receives; what arrives is read back.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/HandlerTable.h"
#include "certs/CertificateAuthority.h"
#include "jobs/JobTestSupport.h"
#include "printers/PrintJobsWatcher.h"
#include "documents/render/FileImage.h"
#include "documents/render/FileWTIF.h"
#include "printing/ImageTestSupport.h"
#include "printing/PdfTestSupport.h"
#include "printing/PrinterTestSupport.h"
#include "protocol/MessageTypes.h"
#include "protocol/Services.h"
#include "runtime/Desktop.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;

class ImageJobs : public JobDispatchTest {
 protected:
};

TEST_F(ImageJobs, AJpegAndTwoTiffPagesArriveAsPrinted) {
  // Titles of this run's own keep the search for the kept PDFs from finding those of another run.
  const std::string photo = UniqueTitle("photo"), scan = UniqueTitle("scan");
  SaveMarked(dir_.Path() / "photo.jpg", FIF_JPEG, 600, 400, 150, 150, 90);
  // The middle page has the other shape, so the range "3,2" takes one page of each.
  SaveMarkedTiff(dir_.Path() / "scan.tif", {{100, 200, 72}, {200, 100, 72}, {100, 200, 72}});
  const std::string jpeg = ReadFileText(dir_.Path() / "photo.jpg");
  // The picture's kind is found from its name; the TIFF prints pages 3 and 2, grey and fitted.
  const json files = json::array({
      {{"file_name", photo + ".jpg"}, {"copies", 1}},
      {{"file_name", scan + ".tif"},
       {"copies", 1},
       {"file_type", 8},
       {"range", "3,2"},
       {"grayscale", true},
       {"auto_rotate", true},
       {"sizing", 1}},
  });
  const std::string zip = MakeZip({{"metadata.json", files.dump()},
                                   {photo + ".jpg", jpeg},
                                   {scan + ".tif", ReadFileText(dir_.Path() / "scan.tif")}});
  const auto replies = Send(JobPayload(zip, kEvePdf), "img00001");
  EXPECT_TRUE(Errors(replies).empty()) << json(replies).dump();
  const auto results = Results(replies);
  // Stops the test here, since back() on an empty list is undefined.
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back(), kDone);

  const fs::path keptPhoto = WaitForKeptDocument("pdf", photo, ".pdf");
  ASSERT_FALSE(keptPhoto.empty());
  EXPECT_EQ(PrintedPdf(keptPhoto).Pages(), 1);
  // Still the JPEG that was sent, not a re-encoding.
  const RunResult images = RunProgram("/usr/bin/pdfimages", {"-list", keptPhoto.string()});
  EXPECT_NE(images.out.find(" jpeg "), std::string::npos) << images.out;
  // The whole JPEG has to appear as one run of bytes. That holds only when the PDF carries it as
  // it is, with no further compression round it.
  EXPECT_NE(ReadFileText(keptPhoto).find(jpeg), std::string::npos);

  const fs::path keptScan = WaitForKeptDocument("pdf", scan, ".pdf");
  ASSERT_FALSE(keptScan.empty());
  PrintedPdf out(keptScan);
  // Two of the three pages were asked for. The loop below renders pages 0 and 1, so it must not
  // run on a shorter document.
  ASSERT_EQ(out.Pages(), 2);
  for (int i = 0; i < 2; ++i) {
    // The red value is not masked, so a pixel must have zero in its top byte. A difference of 2
    // between neighbouring channels is let through for rounding: 0x808182 passes with steps of 1,
    // while pure red fails with 255.
    for (std::uint32_t p : out.Render(i).pixels) {
      const int r = p >> 16, g = (p >> 8) & 0xff, b = p & 0xff;
      ASSERT_TRUE(std::abs(r - g) <= 2 && std::abs(g - b) <= 2) << std::hex << p;
    }
  }
}

// The name and the file type both say picture and only the content does not, so the job gets as
// far as loading it. The same text has to arrive twice, as the one error and as the description of
// the last result.
TEST_F(ImageJobs, APictureThatCannotBeReadCancelsTheJob) {
  const std::string name = UniqueTitle("broken") + ".png";
  const json files = json::array({{{"file_name", name}, {"copies", 1}, {"file_type", 0}}});
  const std::string zip = MakeZip({{"metadata.json", files.dump()}, {name, "no picture in here"}});
  const auto replies = Send(JobPayload(zip, kEvePdf), "img00002");
  EXPECT_EQ(Errors(replies), std::vector<std::string>{"Job cancelled: Could not load image file."});
  const auto results = Results(replies);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back()["description"], "Job cancelled: Could not load image file.");
}

}  // namespace
}  // namespace velm
