// Client print jobs on the print server's own sample drivers (queues Drv_<name> of scripts/test-printers,
// whose output lands in a new file of DIR/capture): a PDF, a picture, a text file and raw data each reach the
// printer in its language, and label drivers take the label's size from "paper".
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>

#include "jobs/JobTestSupport.h"
#include "documents/render/FileImage.h"
#include "documents/render/FileWPDF.h"
#include "documents/render/FileWTXT.h"
#include "printing/ImageTestSupport.h"
#include "printing/PdfTestSupport.h"
#include "printing/PrinterTestSupport.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;

// A driver and how its printer language begins and ends.
struct Driver {
  const char* name;
  std::string start;  // the first bytes of every document
  std::string end;    // the last bytes of every document
};

const Driver kDrivers[] = {
    {"zebra", "~DGR:CUPS.GRF,", "^XZ\n"},       // ZPL: graphic download, then ^XA..^XZ
    {"zebraep2", "\nN\n", "P1\n"},              // EPL2: clear buffer .. print one
    {"zebracpl", "! 0 203 203 ", "PRINT\r\n"},  // CPCL: session header .. print
    {"dymo", "\x1b\x1b\x1b\x1b",
     "\x1b"
     "E"},  // Dymo: synchronisation .. form feed
    {"intelbar",
     "\x1b"
     "E",
     "\f"},                           // IntelliBar (PCL-like): reset .. form feed
    {"epson24", "\x1b@", "\f\x1b@"},  // ESC/P: initialise .. form feed, initialise
    {"laserjet",
     "\x1b"
     "E",
     "\f\x1b"
     "E"},  // PCL: reset .. form feed, reset
    {"deskjet",
     "\x1b"
     "E",
     "\x1b"
     "E"},  // PCL: reset .. reset
};

class DriverJobs : public JobDispatchTest {
 protected:
  static std::set<fs::path> Captures() {
    std::set<fs::path> files;
    for (const auto& entry : fs::directory_iterator(TestPrintersDir() / "capture"))
      files.insert(entry.path());
    return files;
  }

  // Prints one file of a ZIP job (or raw data when name is empty) on the driver's queue and returns what
  // the driver made for the printer (once it ends with end); the job must end with "ClientPrintJob done".
  std::string PrintOn(const std::string& driver, const std::string& name, int fileType,
                      const std::string& bytes, const std::string& end, const json& extra = json::object()) {
    const std::set<fs::path> before = Captures();
    json printer = {{"type", 1}, {"name", "Drv_" + driver}};
    printer.update(extra);
    std::string payload = bytes;
    if (!name.empty()) {
      const json files = json::array({{{"file_name", name}, {"copies", 1}, {"file_type", fileType}}});
      payload = MakeZip({{"metadata.json", files.dump()}, {name, bytes}});
    }
    // Each request its own id: the replies are looked up by it.
    static int requests = 0;
    char id[9];
    std::snprintf(id, sizeof id, "drv%05d", ++requests);
    const auto replies = Send(JobPayload(payload, printer), id);
    const auto results = Results(replies);
    EXPECT_FALSE(results.empty()) << driver << " " << name;
    if (results.empty() || results.back() != kDone) {
      ADD_FAILURE() << driver << " " << name << ": " << json(replies).dump();
      return {};
    }
    // The listener may still be writing when the job has ended: the new capture is read until it is whole.
    std::string out;
    ChildProcess::WaitFor([&] {
      for (const fs::path& file : Captures())
        if (!before.contains(file)) out = ReadFileText(file);
      return out.size() >= end.size() && out.compare(out.size() - end.size(), end.size(), end) == 0;
    });
    return out;
  }
};

TEST_F(DriverJobs, PdfPictureAndTextArriveInEachPrintersLanguageAndRawDataUnchanged) {
  const std::string pdf = ReadFileText(MakeMarkedPdf(dir_.Path() / "page.pdf", {{288, 432}}));
  const std::string picture =
      ReadFileText(SaveMarked(dir_.Path() / "photo.png", FIF_PNG, 300, 200, 150, 150));
  const std::string text = "Label line one\nLabel line two\n";
  for (const Driver& d : kDrivers) {
    struct File {
      std::string name;
      int type;
      const std::string& bytes;
    } files[] = {{"doc.pdf", 5, pdf}, {"photo.png", 0, picture}, {"note.txt", 6, text}};
    for (const File& f : files) {
      const std::string out = PrintOn(d.name, f.name, f.type, f.bytes, d.end);
      if (out.size() <= d.start.size() + d.end.size()) {
        ADD_FAILURE() << d.name << " " << f.name << ": " << out.size() << " bytes";
        continue;
      }
      EXPECT_EQ(out.substr(0, d.start.size()), d.start) << d.name << " " << f.name;
      EXPECT_EQ(out.substr(out.size() - d.end.size()), d.end) << d.name << " " << f.name;
      if (std::string(d.name) == "zebra") EXPECT_NE(out.find("^XA"), std::string::npos) << f.name;
    }
    // Raw data is the printer's own language already: it passes unchanged.
    const std::string raw =
        std::string("^XA^FO50,50^FDraw ") + d.name + "^FS^XZ\n" + std::string("\x1b\0\xff", 3);
    EXPECT_EQ(PrintOn(d.name, "", 0, raw, raw.substr(raw.size() - 3)), raw) << d.name;
  }
}

// The label's size in dots at 203 dpi (2 x 1 in: 406 x 203), as each language states it: ZPL's graphic of
// 51 bytes (408 dots) a row and 203 rows with the print width, EPL2's label width, CPCL's page.
TEST_F(DriverJobs, LabelDriversTakeTheLabelSizeFromPaper) {
  const std::string text = "Label\n";
  struct Case {
    const char* driver;
    const char* paper;
    const char* end;
    std::vector<std::regex> size;  // each must match somewhere
  } cases[] = {
      {"zebra",
       "Custom.2x1in",
       "^XZ\n",
       {std::regex(R"(^~DGR:CUPS\.GRF,10353,51,)"), std::regex(R"(\^PW40[0-9]\n)")}},
      {"zebra",
       "Custom.50.8x25.4mm",
       "^XZ\n",
       {std::regex(R"(^~DGR:CUPS\.GRF,10353,51,)"), std::regex(R"(\^PW40[0-9]\n)")}},
      {"zebraep2", "Custom.2x1in", "P1\n", {std::regex(R"(\nq40[0-9]\n)")}},
      {"zebracpl", "Custom.2x1in", "PRINT\r\n", {std::regex(R"(PAGE-WIDTH 40[0-9]\r\nPAGE-HEIGHT 203\r\n)")}},
  };
  for (const Case& c : cases) {
    const std::string out = PrintOn(c.driver, "label.txt", 6, text, c.end, {{"paper", c.paper}});
    for (const std::regex& size : c.size)
      EXPECT_TRUE(std::regex_search(out, size)) << c.driver << " " << c.paper << ": " << out.substr(0, 200);
  }
}

}  // namespace
}  // namespace velm
