// The printer and print job records, their nullable fields and JSON forms, the printer status names and
// the CUPS mappings that need no print server.
#include <gtest/gtest.h>

#include "printing/HarTypes.h"
#include "printing/Nullable.h"
#include "printing/cups/CupsIpp.h"
#include "printing/cups/CupsJobStatus.h"
#include "printing/cups/CupsSpooler.h"

namespace velm {
namespace {

TEST(Nullable, JsonForms) {
  EXPECT_EQ(TNullableUInt32().ToJSON(), json(nullptr));
  EXPECT_EQ(TNullableUInt32(7u).ToJSON(), json(7));
  EXPECT_EQ(TNullableUInt16(uint16_t{65535}).ToJSON(), json(65535));
  EXPECT_EQ(TNullableBoolean(false).ToJSON(), json(false));
  EXPECT_EQ(TNullableString("").ToJSON(), json(""));
  EXPECT_EQ(TNullableDateTime(TDateTime{2024, 5, 6, 7, 8, 9, 10}).ToJSON(), json("2024-05-06T07:08:09.010Z"));
  EXPECT_EQ(TNullableDateTime(TDateTime::FromUnixTime(0)).ToJSON(), json("1970-01-01T00:00:00.000Z"));

  // Arrays list only the elements that have a value; a single element stays an array.
  TNullableStringArray strings;
  EXPECT_EQ(strings.ToJSON(), json(nullptr));
  strings.Add(TNullableString("a"));
  EXPECT_EQ(strings.ToJSON(), json::parse(R"(["a"])"));
  strings.Add(TNullableString());
  strings.Add(TNullableString("c"));
  EXPECT_EQ(strings.ToJSON(), json::parse(R"(["a","c"])"));
  EXPECT_EQ(TNullableUInt16Array(std::vector<uint16_t>{}).ToJSON(), json::array());

  TNullableUInt32 empty;
  try {
    (void)empty.Value();
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "Variable has no value");
  }
  empty.SetValue(3);
  EXPECT_EQ(empty.Value(), 3u);
  empty.Clear();
  EXPECT_FALSE(empty.HasValue());
}

TEST(ExtendedInfoPrinter, HasExactlyTheKeysInOrder) {
  const std::vector<std::string> expected = {"Attributes",
                                             "Availability",
                                             "AvailableJobSheets",
                                             "AveragePagesPerMinute",
                                             "Capabilities",
                                             "CapabilityDescriptions",
                                             "Caption",
                                             "CharSetsSupported",
                                             "Comment",
                                             "ConfigManagerErrorCode",
                                             "ConfigManagerUserConfig",
                                             "CreationClassName",
                                             "CurrentCapabilities",
                                             "CurrentCharSet",
                                             "CurrentLanguage",
                                             "CurrentMimeType",
                                             "CurrentNaturalLanguage",
                                             "CurrentPaperType",
                                             "IsDefault",
                                             "DefaultCapabilities",
                                             "DefaultCopies",
                                             "DefaultLanguage",
                                             "DefaultMimeType",
                                             "DefaultNumberUp",
                                             "DefaultPaperType",
                                             "DefaultPriority",
                                             "Description",
                                             "DetectedErrorState",
                                             "DeviceID",
                                             "Direct",
                                             "DoCompleteFirst",
                                             "DriverName",
                                             "EnableBIDI",
                                             "EnableDevQueryPrint",
                                             "ErrorCleared",
                                             "ErrorDescription",
                                             "ErrorInformation",
                                             "ExtendedDetectedErrorState",
                                             "ExtendedPrinterStatus",
                                             "Hidden",
                                             "HorizontalResolution",
                                             "InstallDate",
                                             "JobCountSinceLastReset",
                                             "KeepPrintedJobs",
                                             "LanguagesSupported",
                                             "LastErrorCode",
                                             "Local",
                                             "Location",
                                             "MarkingTechnology",
                                             "MaxCopies",
                                             "MaxNumberUp",
                                             "MaxSizeSupported",
                                             "MimeTypesSupported",
                                             "Name",
                                             "NaturalLanguagesSupported",
                                             "Network",
                                             "PaperSizesSupported",
                                             "PaperTypesAvailable",
                                             "Parameters",
                                             "PNPDeviceID",
                                             "PortName",
                                             "PowerManagementCapabilities",
                                             "PowerManagementSupported",
                                             "PrinterPaperNames",
                                             "PrinterState",
                                             "PrinterStatus",
                                             "PrintJobDataType",
                                             "PrintProcessor",
                                             "Priority",
                                             "Queued",
                                             "RawOnly",
                                             "SeparatorFile",
                                             "ServerName",
                                             "Shared",
                                             "ShareName",
                                             "SpoolEnabled",
                                             "StartTime",
                                             "Status",
                                             "StatusInfo",
                                             "SystemCreationClassName",
                                             "SystemName",
                                             "TimeOfLastReset",
                                             "UntilTime",
                                             "VerticalResolution",
                                             "WorkOffline"};
  ASSERT_EQ(expected.size(), 85u);
  EXPECT_EQ(TExtendedInfoPrinter::Keys(), expected);

  TExtendedInfoPrinter record;
  json empty = record.ToJSON();
  std::vector<std::string> keys;
  for (const auto& [key, value] : empty.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_null()) << key;
  }
  EXPECT_EQ(keys, expected);

  record.IsDefault = true;
  record.Capabilities = std::vector<uint16_t>{4, 2};
  record.Name = "Office";
  const json filled = record.ToJSON();
  EXPECT_EQ(filled["IsDefault"], true);
  EXPECT_EQ(filled["Capabilities"], json::parse("[4,2]"));
  EXPECT_EQ(filled["Name"], "Office");
  EXPECT_TRUE(filled["Status"].is_null());
}

TEST(PrintJobStatus, KeysInOrderWithoutTheChangeFlags) {
  TPrintJobStatus status;
  status.Id = 12u;
  status.StateDescription = "PRINTING";
  status.DateCreation = TDateTime{2025, 1, 2, 3, 4, 5, 6};
  status.ChangeFlags = 0xff;
  const json object = status.ToJSON();
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "state", "state-description", "completed-pages", "date-completed",
                                      "date-creation", "date-processing", "name", "printer", "total-pages",
                                      "user", "paper", "priority", "total-bytes", "printed-bytes"}));
  EXPECT_EQ(object["id"], 12);
  EXPECT_EQ(object["state-description"], "PRINTING");
  EXPECT_EQ(object["date-creation"], "2025-01-02T03:04:05.006Z");
  EXPECT_TRUE(object["state"].is_null());
}

TEST(PrinterStatusNames, FollowTheTableOrder) {
  struct Case {
    std::uint32_t bits;
    std::vector<std::string> names;
  } cases[] = {
      {0, {}},
      {0x400, {"PRINTING"}},
      // Left column before right column: DOOR_OPEN (left) before PAPER_JAM (right) although its bit is
      // higher.
      {0x400000 | 0x8 | 0x1, {"DOOR_OPEN", "PAPER_JAM", "PAUSED"}},
      {0x200 | 0x10000 | 0x800, {"BUSY", "OUTPUT_BIN_FULL", "WARMING_UP"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrinterStatusNames(c.bits), c.names) << c.bits;
  EXPECT_EQ(PrinterStatusNames(0xffffffff).size(), 25u);
  EXPECT_EQ(PrinterStatusNames(0xffffffff).front(), "BUSY");
  EXPECT_EQ(PrinterStatusNames(0xffffffff).back(), "WARMING_UP");
}

TEST(CupsMappings, PrinterStateAsStatusBits) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    std::vector<std::string> names;
  } cases[] = {
      {3, {}, {}},
      {4, {}, {"PRINTING"}},
      {5, {"paused"}, {"PAUSED"}},
      {3, {"media-empty-error"}, {"ERROR", "PAPER_OUT"}},
      {4,
       {"toner-low-report", "media-jam-error", "cover-open"},
       {"DOOR_OPEN", "ERROR", "PAPER_JAM", "PRINTING", "TONER_LOW"}},
      {3, {"offline-report"}, {"OFFLINE"}},
      {3, {"other-warning"}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PrinterStatusNames(IppPrinterStatusBits(c.state, c.reasons)), c.names);
}

TEST(CupsMappings, JobStatusBitsAndTheirNames) {
  struct Case {
    int state;
    std::vector<std::string> reasons;
    std::uint32_t bits;
    const char* names;
  } cases[] = {
      {3, {"none"}, 0, ""},
      {3, {"job-incoming"}, 0x8, "SPOOLING"},
      {4, {"job-hold-until-specified"}, 0x1, "PAUSED"},
      {5, {"job-printing"}, 0x10, "PRINTING"},
      {6, {"printer-stopped"}, 0x21, "PAUSED,OFFLINE"},
      {7, {"job-canceled-by-user"}, 0x100, "DELETED"},
      // Cancelled by the server or the printer: a failure. A cancel that names no cause is the user's (the
      // print server reports a pending job its user cancelled that way).
      {7, {"job-canceled-at-device"}, 0x102, "ERROR,DELETED"},
      {7, {"job-canceled-by-operator"}, 0x102, "ERROR,DELETED"},
      {7, {"processing-to-stop-point"}, 0x100, "DELETED"},
      {8, {"aborted-by-system"}, 0x102, "ERROR,DELETED"},
      {9, {"job-completed-successfully"}, 0x1080, "PRINTED,COMPLETE"},
  };
  // The printer's message for a cancelled job names the cause: a failure.
  EXPECT_EQ(IppJobStatusBits(7, {"processing-to-stop-point"}, "Printer cannot print with supplied options."),
            0x102u);
  for (const auto& c : cases) {
    EXPECT_EQ(IppJobStatusBits(c.state, c.reasons), c.bits) << c.state;
    EXPECT_EQ(JobStatusDescription(c.bits), c.names) << c.state;
  }
  // Every name in its fixed order.
  EXPECT_EQ(JobStatusDescription(0x3FFF),
            "PAUSED,ERROR,DELETING,SPOOLING,PRINTING,OFFLINE,PAPEROUT,PRINTED,DELETED,BLOCKED_DEVQ,"
            "USER_INTERVENTION,RESTART,COMPLETE,RETAINED");
  EXPECT_TRUE(IppJobEnded(7) && IppJobEnded(8) && IppJobEnded(9));
  EXPECT_FALSE(IppJobEnded(6));
}

TEST(CupsMappings, DriverModelFromTheDriverName) {
  struct Case {
    const char* driver;
    int version;
  } cases[] = {
      {"Test Printer - IPP Everywhere", 4},
      {"HP LaserJet, driverless, cups-filters 1.28.17", 4},
      {"Local Raw Printer", 3},
      {"Generic PostScript Printer Foomatic/Postscript", 3},
      {"", 3},
  };
  for (const auto& c : cases) EXPECT_EQ(GetPrinterDriverVersion(c.driver), c.version) << c.driver;
}

TEST(CupsMappings, PnpDeviceIdFromThePrinterDeviceId) {
  const std::string id = "MFG:Acme;MDL:Laser 9;CMD:PDF,PWGRaster;";
  std::unique_ptr<ipp_t, decltype(&ippDelete)> with(ippNew(), ippDelete);
  ippAddString(with.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Acme");
  ippAddString(with.get(), IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-device-id", nullptr, id.c_str());
  const json full = PrinterRecordFromAttributes(with.get(), false).ToJSON();
  EXPECT_EQ(full["PNPDeviceID"], id);
  std::unique_ptr<ipp_t, decltype(&ippDelete)> without(ippNew(), ippDelete);
  ippAddString(without.get(), IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, "Acme");
  EXPECT_TRUE(PrinterRecordFromAttributes(without.get(), false).ToJSON()["PNPDeviceID"].is_null());
  const auto& asked = PrinterRecordAttributes();
  EXPECT_NE(std::find_if(asked.begin(), asked.end(),
                         [](const char* n) { return std::string(n) == "printer-device-id"; }),
            asked.end());
}

TEST(CupsMappings, DeviceUrisLoseTheirCredentials) {
  struct Case {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"socket://127.0.0.1:9100", "socket://127.0.0.1:9100"},
      {"smb://user:secret@server/printer", "smb://server/printer"},
      {"ipp://alice@printer.local:631/ipp/print", "ipp://printer.local:631/ipp/print"},
      {"lpd://a:b@c@host/queue?x=1", "lpd://host/queue?x=1"},
      {"file:///dev/null", "file:///dev/null"},
      {"parallel:/dev/lp0", "parallel:/dev/lp0"},
      {"usb://Maker/Model?serial=1@2", "usb://Maker/Model?serial=1@2"},
  };
  for (const auto& c : cases) EXPECT_EQ(cups::WithoutCredentials(c.uri), c.shown) << c.uri;
}

}  // namespace
}  // namespace velm
