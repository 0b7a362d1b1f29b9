// Printer information through the agent's dispatcher against the private print server of
// scripts/test-printers: "printers_list", "printers_complete_list" and the printer questions, and the
// spooler operations behind them.
#include <cairo.h>
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "app/HandlerTable.h"
#include "common/Base64.h"
#include "printers/InfoPrintersHandler.h"
#include "printing/HarPrinters.h"
#include "printing/HarTypes.h"
#include "printing/PrinterTestSupport.h"
#include "printing/cups/CupsSpooler.h"
#include "protocol/SubscriberManager.h"
#include "runtime/EventLog.h"
#include "support/RecordingConnection.h"

namespace velm {
namespace {

using test::RecordingConnection;

class PrinterInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().UseFile(dir_.Path() / "events.log");
    connection_ = std::make_shared<RecordingConnection>();
    manager_ = CreateSubscriberManager(connection_, nullptr, nullptr, AgentMessageTypes());
  }
  void TearDown() override { manager_->Shutdown(); }

  // Sends a request; its envelopes up to the end marker, parsed.
  std::vector<json> Request(const std::string& type, const json& data = json::object()) {
    const std::string id = "r" + std::to_string(++requests_);
    return test::SendRequest(*manager_, *connection_, id, type, data);
  }
  // The "result" of a request answered with one result and the end marker.
  json ResultOf(const std::string& type, const json& data = json::object()) {
    auto envelopes = Request(type, data);
    EXPECT_EQ(envelopes.size(), 2u) << type << " " << data.dump() << " "
                                    << (envelopes.empty() ? "" : envelopes[0].dump());
    if (envelopes.size() != 2 || envelopes[0]["type"] != "message") return nullptr;
    return envelopes[0]["data"]["result"];
  }
  // The error text of a request answered with an error and the end marker.
  std::string ErrorOf(const std::string& type, const json& data) {
    auto envelopes = Request(type, data);
    EXPECT_EQ(envelopes.size(), 2u);
    if (envelopes.size() != 2 || envelopes[0]["type"] != "error") return "(no error)";
    EXPECT_TRUE(envelopes[1].contains("last"));
    return envelopes[0]["data"];
  }
  static const json* Find(const json& list, const std::string& name) {
    for (const auto& printer : list)
      if (printer["name"] == name) return &printer;
    return nullptr;
  }

  test::TempDir dir_;
  std::shared_ptr<RecordingConnection> connection_;
  std::shared_ptr<SubscriberManager> manager_;
  int requests_ = 0;
};

TEST_F(PrinterInfo, PrintersListHasTheDefaultFirst) {
  const json list = ResultOf("printers_list");
  ASSERT_TRUE(list.is_array());
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0], "Eve_Pdf");
  for (const char* name : {"Eve_Office", "Raw_Capture"})
    EXPECT_NE(std::find(list.begin(), list.end(), name), list.end()) << name;
}

TEST_F(PrinterInfo, BasicObjectsDescribeEveryPrinter) {
  const json list = ResultOf("printers_complete_list");
  ASSERT_TRUE(list.is_array());
  ASSERT_GE(list.size(), 3u);
  EXPECT_EQ(list[0]["name"], "Eve_Pdf");
  std::vector<std::string> keys;
  for (const auto& [key, value] : list[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "default", "XDPI", "YDPI", "isLocal", "isNetwork",
                                            "isShared", "connected", "BIDIEnabled", "trays", "papers", "port",
                                            "duplex", "icon"}));

  const json* pdf = Find(list, "Eve_Pdf");
  const json* office = Find(list, "Eve_Office");
  const json* raw = Find(list, "Raw_Capture");
  ASSERT_TRUE(pdf && office && raw);
  EXPECT_EQ((*pdf)["default"], true);
  EXPECT_EQ((*office)["default"], false);
  EXPECT_EQ((*pdf)["XDPI"], 600);
  EXPECT_EQ((*office)["YDPI"], 300);
  EXPECT_EQ((*office)["isLocal"], true);
  EXPECT_EQ((*office)["isNetwork"], false);
  EXPECT_EQ((*office)["isShared"], true);
  EXPECT_EQ((*office)["connected"], true);
  EXPECT_EQ((*office)["BIDIEnabled"], false);
  EXPECT_EQ((*office)["duplex"], true);
  EXPECT_EQ((*pdf)["duplex"], false);
  EXPECT_EQ((*office)["trays"], json::parse(R"(["auto","main","tray-1","tray-2","manual","by-pass-tray"])"));
  EXPECT_EQ((*office)["papers"], json::parse(R"(["4x6","A3","A4","A5","EnvDL","Legal","Letter"])"));
  EXPECT_EQ((*raw)["papers"], json::parse(R"(["Letter","A4","Legal"])"));
  EXPECT_EQ((*raw)["trays"], json::array());
  EXPECT_EQ((*office)["port"].get<std::string>().rfind("ipp://localhost:", 0), 0u);
  EXPECT_EQ((*raw)["port"].get<std::string>().rfind("socket://127.0.0.1:", 0), 0u);
  for (const auto& printer : list) EXPECT_EQ(printer["icon"], "") << "no icons were asked for";

  // One printer by name (letter case ignored), and detail levels other than 1.
  for (const json& level : {json(0), json(2), json(-1), json("1"), json(1.5)}) {
    const json one =
        ResultOf("printers_complete_list", {{"printer_name", "eve_office"}, {"detail_level", level}});
    EXPECT_EQ(one, *office) << level.dump();
  }
}

TEST_F(PrinterInfo, FullRecordsAtDetailLevelOne) {
  const json list = ResultOf("printers_complete_list", {{"detail_level", 1}});
  ASSERT_TRUE(list.is_array());
  const json* office = nullptr;
  for (const auto& record : list) {
    EXPECT_EQ(record.size(), 85u);
    if (record["Name"] == "Eve_Office") office = &record;
  }
  ASSERT_TRUE(office);
  EXPECT_EQ((*office)["Caption"], "Eve_Office");
  EXPECT_EQ((*office)["IsDefault"], false);
  EXPECT_EQ((*office)["DriverName"].get<std::string>().find("IPP Everywhere") != std::string::npos, true);
  EXPECT_EQ((*office)["Location"], "Test lab");
  EXPECT_EQ((*office)["Local"], true);
  EXPECT_EQ((*office)["Network"], false);
  EXPECT_EQ((*office)["WorkOffline"], false);
  EXPECT_EQ((*office)["HorizontalResolution"], 300);
  EXPECT_EQ((*office)["Capabilities"], json::parse("[4,2,3,5]"));
  EXPECT_EQ((*office)["CapabilityDescriptions"], json::parse(R"(["Copies","Color","Duplex","Collate"])"));
  EXPECT_EQ((*office)["PrinterPaperNames"],
            json::parse(R"(["4x6","A3","A4","A5","EnvDL","Legal","Letter"])"));
  EXPECT_EQ((*office)["Attributes"], 0x1 | 0x8 | 0x40);
  EXPECT_EQ((*office)["PrinterStatus"], 3);
  EXPECT_TRUE((*office)["Status"].is_null());
  EXPECT_TRUE((*office)["InstallDate"].is_null());

  const json one = ResultOf("printers_complete_list", {{"detail_level", 1}, {"printer_name", "Eve_Pdf"}});
  ASSERT_TRUE(one.is_object());
  EXPECT_EQ(one["Name"], "Eve_Pdf");
  EXPECT_EQ(one["IsDefault"], true);
  EXPECT_EQ(one["Attributes"], 0x1 | 0x4 | 0x8 | 0x40);
}

TEST_F(PrinterInfo, UnknownPrinterNamesGiveAnEmptyObject) {
  for (int level : {0, 1})
    EXPECT_EQ(
        ResultOf("printers_complete_list", {{"detail_level", level}, {"printer_name", "No_Such_Printer"}}),
        json::object())
        << level;
}

TEST_F(PrinterInfo, IconsOfTheSizeAskedFor) {
  const json large = ResultOf("printers_complete_list", {{"printer_icon", 2}});
  const json* office = Find(large, "Eve_Office");
  const json* pdf = Find(large, "Eve_Pdf");
  const json* raw = Find(large, "Raw_Capture");
  ASSERT_TRUE(office && pdf && raw);
  const std::string icon = (*office)["icon"];
  ASSERT_FALSE(icon.empty());
  // Both virtual printers show the same picture: one text for both.
  EXPECT_EQ((*pdf)["icon"], icon);
  // A raw socket queue has no icon.
  EXPECT_EQ((*raw)["icon"], "");

  auto edge = [](const std::string& base64) {
    const auto bytes = Base64Decode(base64);
    std::size_t offset = 0;
    auto read = [](void* closure, unsigned char* out, unsigned int length) {
      auto* state = static_cast<std::pair<const std::vector<std::uint8_t>*, std::size_t>*>(closure);
      if (state->first->size() - state->second < length) return CAIRO_STATUS_READ_ERROR;
      std::memcpy(out, state->first->data() + state->second, length);
      state->second += length;
      return CAIRO_STATUS_SUCCESS;
    };
    std::pair<const std::vector<std::uint8_t>*, std::size_t> state{&bytes, offset};
    cairo_surface_t* image = cairo_image_surface_create_from_png_stream(read, &state);
    const std::pair<int, int> size{cairo_image_surface_get_width(image),
                                   cairo_image_surface_get_height(image)};
    cairo_surface_destroy(image);
    return size;
  };
  EXPECT_EQ(edge(icon), (std::pair<int, int>{32, 32}));
  struct Case {
    int size;
    int pixels;
  } cases[] = {{1, 16}, {3, 48}, {4, 256}, {7, 32}};
  for (const auto& c : cases) {
    const json list =
        ResultOf("printers_complete_list", {{"printer_icon", c.size}, {"printer_name", "Eve_Office"}});
    EXPECT_EQ(edge(list["icon"]), (std::pair<int, int>{c.pixels, c.pixels})) << c.size;
  }
  // Detail level 1 has no icons.
  EXPECT_EQ(ResultOf("printers_complete_list",
                     {{"printer_icon", 2}, {"detail_level", 1}, {"printer_name", "Eve_Office"}})
                .contains("icon"),
            false);
}

TEST_F(PrinterInfo, PrinterQuestions) {
  EXPECT_EQ(ResultOf("get_papers", {{"printer_name", "Eve_Office"}}),
            json::parse(R"({"papers":["4x6","A3","A4","A5","EnvDL","Legal","Letter"]})"));
  EXPECT_EQ(ResultOf("get_papers", {{"printer_name", "Raw_Capture"}}),
            json::parse(R"({"papers":["Letter","A4","Legal"]})"));
  EXPECT_EQ(ResultOf("get_trays", {{"printer_name", "eve_pdf"}}),
            json::parse(R"({"trays":["auto","main","photo"]})"));
  EXPECT_EQ(ResultOf("get_default_paper_name", {{"printer_name", "Eve_Office"}}), "A4");
  EXPECT_EQ(ResultOf("get_default_paper_name", {{"printer_name", "Eve_Pdf"}}), "Letter");
  EXPECT_EQ(ResultOf("get_default_tray_name", {{"printer_name", "Eve_Office"}}), "tray-1");
  EXPECT_EQ(ResultOf("get_default_tray_name", {{"printer_name", "Raw_Capture"}}), "");

  // 210 x 297 mm at 300 dpi, 4.23 mm margins; in landscape nothing changes for a new device.
  EXPECT_EQ(ResultOf("get_paper_info", {{"printer_name", "Eve_Office"}, {"paper_name", "a4"}}),
            json::parse(R"({"dpi":300,"width":2480,"height":3508,
                            "printableArea":{"left":50,"top":50,"right":2430,"bottom":3458}})"));
  // A fallback paper: 8.5 x 11 in at 300 dpi, all printable.
  EXPECT_EQ(ResultOf("get_paper_info", {{"printer_name", "Raw_Capture"}, {"paper_name", "Letter"}}),
            json::parse(R"({"dpi":300,"width":2550,"height":3300,
                            "printableArea":{"left":0,"top":0,"right":2550,"bottom":3300}})"));

  // Absent parameters: the empty answers.
  EXPECT_EQ(ResultOf("get_paper_info", {{"printer_name", "Eve_Office"}}), json::object());
  EXPECT_EQ(ResultOf("get_papers"), json::object());
  EXPECT_EQ(ResultOf("get_trays", {{"printer_name", nullptr}}), json::object());
  EXPECT_EQ(ResultOf("get_default_paper_name"), "");
  EXPECT_EQ(ResultOf("get_default_tray_name"), "");

  // An empty name asks about the default printer (Eve_Pdf).
  EXPECT_EQ(ResultOf("get_default_paper_name", {{"printer_name", ""}}), "Letter");
  EXPECT_EQ(ResultOf("get_trays", {{"printer_name", ""}}),
            json::parse(R"({"trays":["auto","main","photo"]})"));
  EXPECT_EQ(ResultOf("get_papers", {{"printer_name", ""}}),
            ResultOf("get_papers", {{"printer_name", "Eve_Pdf"}}));

  // Failures are error replies; the next request is answered as usual.
  EXPECT_EQ(ErrorOf("get_papers", {{"printer_name", "No_Such_Printer"}}),
            "Printer \"No_Such_Printer\" doesn't exist.");
  EXPECT_EQ(ErrorOf("get_papers", {{"printer_name", 5}}), "Printer \"5\" doesn't exist.");
  EXPECT_EQ(ErrorOf("get_paper_info", {{"printer_name", "Eve_Office"}, {"paper_name", "B5"}}),
            "Paper \"B5\" not supported!");
  EXPECT_EQ(ResultOf("get_default_paper_name", {{"printer_name", "Eve_Office"}}), "A4");
}

TEST_F(PrinterInfo, APrintServerThatDoesNotAnswerGivesErrorReplies) {
  // The request handlers run on the agent's worker threads; a thread of its own shows the same functions
  // against a server socket nobody listens on.
  std::string listError, questionError;
  std::thread([&] {
    cupsSetServer("/nonexistent/velm-cups.sock");
    try {
      PrintersList();
    } catch (const EPrinter& error) {
      listError = error.what();
    }
    try {
      PrintersCompleteList({{"detail_level", 1}});
    } catch (const EPrinter& error) {
      questionError = error.what();
    }
    cupsSetServer(nullptr);
  }).join();
  EXPECT_EQ(listError, "The print server is not reachable at /nonexistent/velm-cups.sock") << listError;
  EXPECT_EQ(questionError, "The print server is not reachable at /nonexistent/velm-cups.sock")
      << questionError;
  EXPECT_FALSE(ResultOf("printers_list").empty());
}

TEST_F(PrinterInfo, PortNamesNeverShowCredentials) {
  const std::string name = test::UniqueTitle("Secret_Port");
  ASSERT_EQ(
      test::Lpadmin({"-p", name, "-E", "-v", "socket://operator:hunter2@127.0.0.1:9", "-m", "raw"}).exitCode,
      0);
  const json basic = ResultOf("printers_complete_list", {{"printer_name", name}});
  const json full = ResultOf("printers_complete_list", {{"printer_name", name}, {"detail_level", 1}});
  test::Lpadmin({"-x", name});
  EXPECT_EQ(basic["port"], "socket://127.0.0.1:9");
  EXPECT_EQ(full["PortName"], "socket://127.0.0.1:9");
  EXPECT_EQ(basic.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(full.dump().find("hunter2"), std::string::npos);
}

TEST_F(PrinterInfo, DriverNamesAndJobLookUp) {
  const std::string office = GetPrinterDriverName("eve_office");
  EXPECT_NE(office.find("IPP Everywhere"), std::string::npos) << office;
  EXPECT_EQ(GetPrinterDriverVersion(office), 4);
  EXPECT_EQ(GetPrinterDriverName("Raw_Capture"), "Local Raw Printer");
  EXPECT_EQ(GetPrinterDriverVersion(GetPrinterDriverName("Raw_Capture")), 3);
  EXPECT_EQ(GetPrinterDriverName("No_Such_Printer"), "");

  // A job is found by a part of its document name, taken literally.
  std::unique_ptr<TPrinter> printer = NewPrinterDevice();
  printer->SelectPrinter("Raw_Capture");
  printer->SetRawMode(true);
  printer->Title = "report_" + test::UniqueTitle("lookup") + ".txt";
  printer->BeginDoc();
  std::size_t written = 0;
  printer->Write("look me up", 10, written);
  const int jobId = printer->EndDoc();
  ASSERT_GT(jobId, 0);
  EXPECT_EQ(FindPrintJobId(printer->Title.substr(7)), jobId);
  EXPECT_EQ(FindPrintJobId(printer->Title), jobId);
  EXPECT_EQ(FindPrintJobId("report%lookup"), 0);  // no wildcards
  EXPECT_EQ(FindPrintJobId("no job has this name"), 0);
  test::WaitForJob(jobId);
}

}  // namespace
}  // namespace velm
