// The job container, job files, targets' descriptors and the group container, without a print server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "config/ConfigManager.h"
#include "jobs/ClientPrintJobGroupParser.h"
#include "jobs/ClientPrintJobParser.h"
#include "jobs/JobFolder.h"
#include "jobs/JobTestSupport.h"
#include "jobs/NetworkAccess.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;

// A complete network target. Where it is used, a refusal comes from the part of the job under test
// and not from the descriptor.
const json kNetwork = {{"type", 4}, {"ip", "127.0.0.1"}, {"port", 9100}};

// The constructor does all the parsing, so building a parser is enough to get the error. The
// parser is gone again before the text is returned, and "(parsed)" stands for a payload that was
// accepted.
std::string ParseError(const std::string& payload, const fs::path& base = fs::temp_directory_path()) {
  try {
    TClientPrintJobParser parser(PayloadStream(payload), base);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(parsed)";
}

// The metadata is written as given, whatever its JSON type, so a test can pass an object where a
// list is needed. The files are taken by value, which leaves the caller's list without the added
// entry.
std::string ZipJob(const json& metadata, std::vector<std::pair<std::string, std::string>> files = {}) {
  files.insert(files.begin(), {"metadata.json", metadata.dump()});
  return JobPayload(MakeZip(files), kNetwork);
}

TEST(JobContainer, RejectsBadPayloadsWithTheirMessages) {
  const std::string corrupt = std::string("PK\x03\x04", 4) + "not really an archive";
  // The payload begins with a four-byte length of the data, and the descriptor follows the data.
  // So 100 before five characters, a negative length and a payload of two bytes are all
  // inconsistent. The keys are case-sensitive, and a type given as a string is no type. In the
  // case with both a bad rotation and a bad sizing the rotation is reported, which fixes the order
  // of the checks.
  const struct {
    std::string payload;
    std::string message;
  } cases[] = {
      {Int32LE(100) + "short", "Invalid ClientPrintJob: The data indexes are not consistent"},
      {Int32LE(-1) + "x", "Invalid ClientPrintJob: The data indexes are not consistent"},
      {"ab", "Invalid ClientPrintJob: The data indexes are not consistent"},
      {JobPayloadText("data", R"({"type":"1"})"), "ClientPrintJob parsing error: Invalid printer type"},
      {JobPayloadText("data", R"({"Type":0})"), "ClientPrintJob parsing error: Invalid printer type"},
      {JobPayloadText("data", R"({"type":9})"), "ClientPrintJob parsing error: Invalid printer type"},
      {JobPayload(corrupt, kNetwork), "Invalid ClientPrintJob: The PrintFileGroup is corrupt: "},
      {JobPayload(MakeZip({{"a.pdf", "x"}}), kNetwork), "Invalid ClientPrintJob: Invalid ZIP file"},
      {ZipJob(json::object()), "Invalid ClientPrintJob: Invalid ZIP file"},
      {ZipJob({{{"copies", 1}}}), "FileInfo invalid. Must have file_name property"},
      {ZipJob({{{"file_name", "a.pdf"}, {"copies", "2"}}}),
       "FileInfo invalid. Must have copies property and must be greater than 0"},
      {ZipJob({{{"file_name", "a.pdf"}, {"copies", 1}, {"file_type", 5}, {"rotation", 4}}}),
       "FileInfo invalid. PageRotation out of range"},
      {ZipJob({{{"file_name", "a.pdf"}, {"copies", 1}, {"file_type", 5}, {"rotation", 9}, {"sizing", 2}}}),
       "FileInfo invalid. PageRotation out of range"},
      {ZipJob({{{"file_name", "a.tif"}, {"copies", 1}, {"file_type", 8}, {"sizing", 2}}}),
       "FileInfo invalid. Sizing out of range"},
      {ZipJob({{{"file_name", "a.txt"}, {"copies", 1}, {"file_type", 6}, {"alignment", 5}}}),
       "FileInfo invalid. Alignment out of range"},
      {ZipJob({{{"file_name", "a.txt"}, {"copies", 1}, {"file_type", 6}, {"orientation", 4}}}),
       "FileInfo invalid. Orientation out of range"},
      {JobPayload("PCC=99999999999|x", kNetwork), "'99999999999' is not a valid integer value"},
  };
  // Only the beginning is compared, because the message for a corrupt archive goes on with a
  // detail that is not fixed here.
  for (const auto& c : cases) {
    const std::string error = ParseError(c.payload);
    EXPECT_EQ(error.substr(0, c.message.size()), c.message) << error;
  }
  // A length that leaves no descriptor is refused too.
  EXPECT_NE(ParseError(Int32LE(4) + "data"), "(parsed)");
}

// Every JSON of a job (descriptor, metadata, group list, URL descriptor) is refused as invalid JSON when
// it nests deeper than the bound, before anything copies it.
TEST(JobContainer, DeeplyNestedJsonIsInvalidJson) {
  // The brackets are balanced, so apart from its depth this is correct JSON.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string zip = MakeZip({{"metadata.json", deep}});
  EXPECT_LT(zip.size(), 1000u) << "a small archive carries it";
  const std::string nested = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  EXPECT_EQ(ParseError(JobPayload(zip, kNetwork)),
            "Invalid ClientPrintJob: metadata.json is not valid JSON: " + nested);
  EXPECT_EQ(ParseError(JobPayloadText("data", deep)),
            "Invalid ClientPrintJob: the printer descriptor is not valid JSON: " + nested);
  try {
    // A group starts with the number of jobs and the length of their data, here 1 and 0, so the
    // list of jobs follows at once.
    TClientPrintJobGroupParser parser(PayloadStream(Int32LE(1) + Int32LE(0) + deep));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid ClientPrintJobGroup: JSON data is not valid: " + nested);
  }
  // The constructor accepts this job, because a URL descriptor is an entry of the archive and is
  // read only when the file is extracted. The url itself is usable; the nesting sits under a
  // second key beside it.
  TClientPrintJobParser parser(
      PayloadStream(ZipJob({{{"file_name", "url.pdf"}, {"copies", 1}, {"file_content_type", 4}}},
                           {{"url.pdf", R"({"url":"http://example.com/a.pdf","x":)" + deep + "}"}})));
  try {
    parser.ExtractFile("url.pdf", 4);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // Unlike the three refusals above, this one comes without a prefix.
    EXPECT_EQ(std::string(e.what()), nested);
  }
}

// Create throws for a bad descriptor, so an error that stays empty means accepted. Duplex may be
// -1 but not 4. A serial port needs all its settings: a missing data_bits, a baud rate of 0 and
// stop_bits 3 give the same message. A network target needs a port and also an address, for which
// a DNS name will do.
TEST(JobContainer, DescriptorRules) {
  const struct {
    json descriptor;
    std::string message;  // empty: accepted
  } cases[] = {
      {{{"type", 1}, {"name", "x"}, {"duplex", 4}}, "Invalid values"},
      {{{"type", 1}, {"name", "x"}, {"duplex", -1}}, ""},
      {{{"type", 2}}, "ParallelPrinter: Port Name is required"},
      {{{"type", 3},
        {"port", "COM1"},
        {"baud_rate", 9600},
        {"data_bits", 0},
        {"parity", 0},
        {"stop_bits", 0},
        {"flow_control", 3}},
       ""},
      {{{"type", 3},
        {"port", "COM1"},
        {"baud_rate", 9600},
        {"data_bits", 0},
        {"parity", 0},
        {"stop_bits", 3},
        {"flow_control", 0}},
       "SerialPrinter required parameters were not specified or are invalid"},
      {{{"type", 3},
        {"port", "COM1"},
        {"baud_rate", 0},
        {"data_bits", 0},
        {"parity", 0},
        {"stop_bits", 0},
        {"flow_control", 0}},
       "SerialPrinter required parameters were not specified or are invalid"},
      {{{"type", 3},
        {"port", "COM1"},
        {"baud_rate", 9600},
        {"parity", 0},
        {"stop_bits", 0},
        {"flow_control", 0}},
       "SerialPrinter required parameters were not specified or are invalid"},
      {{{"type", 4}, {"port", 9100}}, "NetworkPrinter required parameters were not specified."},
      {{{"type", 4}, {"dns", "printer.local"}}, "NetworkPrinter required parameters were not specified."},
      {{{"type", 4}, {"dns", "printer.local"}, {"port", 9100}}, ""},
      {{{"type", 5}}, ""},
      {{{"type", 0}}, ""},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      TClientPrintPrinterParser::Create(c.descriptor);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.message) << c.descriptor.dump();
  }
}

TEST(JobContainer, RawDataAndCopiesPrefix) {
  // The count is made of the digits after "PCC=" and ends at the first other character, so
  // "PCC=12abc" gives 12 and the bar is optional. Data without the prefix means one copy. The two
  // letters "PK" alone do not make an archive, and even empty data yields one file.
  const struct {
    std::string data;
    int copies;
  } cases[] = {{"PCC=3|^XA^XZ", 3}, {"PCC=12abc", 12}, {"PCC=2", 2}, {"plain data", 1}, {"PK", 1}, {"", 1}};
  for (const auto& c : cases) {
    TClientPrintJobParser parser(PayloadStream(JobPayload(c.data, kNetwork)));
    ASSERT_EQ(parser.ContainerKind(), TClientPrintJobParser::kRaw);
    ASSERT_EQ(parser.Files().size(), 1u);
    TJobFileInfo& file = *parser.Files()[0];
    EXPECT_EQ(file.Copies, c.copies) << c.data;
    const std::string folder = parser.ExtractFile(file.FileName, file.FileContentType);
    EXPECT_EQ(folder, parser.JobFolder() + "/");
    std::uint64_t offset = 0, size = 0;
    // Raw data is not a file by itself but a stretch of one, so the call returns a descriptor
    // together with the offset and size to read. The caller owns the descriptor and closes it.
    const int fd = OpenFileData(file, offset, size);
    std::string bytes(size, '\0');
    EXPECT_EQ(::pread(fd, bytes.data(), size, static_cast<off_t>(offset)), static_cast<ssize_t>(size));
    ::close(fd);
    EXPECT_EQ(bytes, c.data) << "the prefix stays part of the data";
    EXPECT_EQ(file.FileName.substr(0, 3), "raw");
    // "raw" and 32 more characters, which gives each raw file a name of its own.
    EXPECT_EQ(file.FileName.size(), 35u);
  }
}

TEST(JobContainer, JobFolderIsPrivateAndGoesWithTheParser) {
  TempDir base;
  // Kept outside the block, so that the path can still be checked after the parser has been
  // destroyed.
  std::string folder;
  {
    TClientPrintJobParser parser(
        PayloadStream(ZipJob({{{"file_name", "docs/a.txt"}, {"copies", 2.0}}}, {{"docs/a.txt", "hello"}})),
        base.Path());
    folder = parser.JobFolder();
    EXPECT_EQ(fs::path(folder).filename().string().substr(0, 3), "pfg");
    EXPECT_EQ(fs::path(folder).filename().string().size(), 35u);
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may enter the folder, and the extracted
    // file below is likewise readable by its owner alone, as print data may be confidential.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(parser.Files().size(), 1u);
    EXPECT_EQ(parser.Files()[0]->Copies, 2) << "2.0 counts as 2";
    // Extraction also creates the subfolder from the entry's name. The -1 is the content type of a
    // file whose metadata gives none.
    parser.ExtractFile("docs/a.txt", -1);
    EXPECT_EQ(ReadFileText(folder + "/docs/a.txt"), "hello");
    ASSERT_EQ(::stat((folder + "/docs/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(folder));
  // A job that fails to parse leaves nothing behind.
  ParseError(ZipJob(json::object()), base.Path());
  EXPECT_TRUE(fs::is_empty(base.Path()));
}

TEST(JobContainer, StaleJobFoldersAreRemovedAndHeldOnesKept) {
  TempDir base;
  TJobFolder live(base.Path());  // held by this running agent
  // The same shape as a real job folder, "pfg" and 32 characters, but with no one holding it. It
  // also has content, so removing it has to work through subfolders.
  const fs::path stale = base.Path() / ("pfg" + std::string(32, 'A'));
  fs::create_directories(stale / "sub");
  { std::ofstream(stale / "sub" / "a.pdf") << "left behind"; }
  const fs::path other = base.Path() / "pfgnot-a-job-folder";
  fs::create_directory(other);
  // Counts the folders removed. The one held by a live TJobFolder stays, and so does the one whose
  // name merely begins with "pfg".
  EXPECT_EQ(RemoveStaleJobFolders(base.Path()), 1);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live.Path()));
  EXPECT_TRUE(fs::exists(other));
}

TEST(JobContainer, NamesThatLeaveTheJobFolderAreRefused) {
  TempDir base;
  // The last two names would stay inside the folder, yet they are refused with the same message: a
  // name has to be in its plain form, without empty or dot parts. The refusal comes while the
  // metadata is parsed, before an entry is extracted.
  for (const std::string name : {"../escape.txt", "/tmp/escape.txt", "a/../../escape.txt", "a//b", "./a"}) {
    const std::string error =
        ParseError(ZipJob({{{"file_name", name}, {"copies", 1}}}, {{name, "data"}}), base.Path());
    EXPECT_EQ(error, "FileInfo invalid. The file name \"" + name + "\" leaves the job folder");
  }
  EXPECT_FALSE(fs::exists(base.Path().parent_path() / "escape.txt"));
  // A job folder lies directly in base, so "../escape.txt" would have landed here. An empty base
  // rules that out and also shows that the refused jobs left no folder.
  EXPECT_TRUE(fs::is_empty(base.Path()));

  // A link inside the folder (planted by someone else) is never followed.
  TJobFolder folder(base.Path());
  TempDir outside;
  fs::create_directory_symlink(outside.Path(), folder.Path() + "/dir");
  // The target does not exist. Opening this link for writing would create it, which the check of
  // the outside folder at the end would show.
  fs::create_symlink(outside.Path() / "file", folder.Path() + "/file");
  for (const std::string name : {"dir/x.txt", "file"}) {
    try {
      ::close(folder.CreateFile(name));
      ADD_FAILURE() << name << " was created";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "FileInfo invalid. The file name \"" + name + "\" leaves the job folder");
    }
  }
  EXPECT_TRUE(fs::is_empty(outside.Path()));
}

TEST(JobContainer, ArchiveEntriesAreBoundedByTheirDeclaredSize) {
  // An entry whose data inflates beyond the size its headers declare (an archive bomb's trick).
  const std::string big(200000, 'A');
  std::string zip =
      MakeZip({{"metadata.json", R"([{"file_name":"bomb.txt","copies":1}])"}, {"bomb.txt", big}});
  // Declare 1000 bytes in the local header (offset 22) and the central directory entry (offset 24).
  auto patch = [&](std::size_t at) { zip.replace(at, 4, Int32LE(1000)); };
  // The name starts 30 bytes into a local header and 46 bytes into a central directory entry.
  // Comparing it keeps metadata.json at its true size, and both records of the bomb have to tell
  // the same lie, or their disagreement alone could be the reason for refusal.
  for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4))
    if (zip.compare(at + 30, 8, "bomb.txt") == 0) patch(at + 22);
  for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4))
    if (zip.compare(at + 46, 8, "bomb.txt") == 0) patch(at + 24);
  TempDir base;
  // Parsing succeeds, since the false size comes to light only when the entry is inflated.
  TClientPrintJobParser parser(PayloadStream(JobPayload(zip, kNetwork)), base.Path());
  std::string error;
  try {
    parser.ExtractFile("bomb.txt", -1);
  } catch (const std::exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error.substr(0, 53), "Invalid ClientPrintJob: The PrintFileGroup is corrupt") << error;
  std::error_code ec;
  // For a missing file this form of file_size returns the largest possible value, so the check
  // also requires that the cut file is there. Extraction may write up to the declared 1000 bytes
  // and no more of the 200,000.
  EXPECT_LE(fs::file_size(parser.JobFolder() + "/bomb.txt", ec), 1000u);
}

TEST(JobContainer, MissingEntriesAndUrlDescriptors) {
  // A job may name entries the archive lacks and carry useless URL descriptors and still parse;
  // each problem shows when its own file is extracted. That lets one parser serve all four cases.
  TClientPrintJobParser parser(PayloadStream(
      ZipJob({{{"file_name", "missing.pdf"}, {"copies", 1}},
              {{"file_name", "url.pdf"}, {"copies", 1}, {"file_content_type", 4}},
              {{"file_name", "empty.pdf"}, {"copies", 1}, {"file_content_type", 4}},
              {{"file_name", "bad.pdf"}, {"copies", 1}, {"file_content_type", 4}}},
             {{"url.pdf", R"({"url":"file:///etc/passwd"})"}, {"empty.pdf", ""}, {"bad.pdf", "not json"}})));
  auto error = [&](const std::string& name) {
    try {
      parser.ExtractFile(name, 4);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_NE(error("missing.pdf").find("missing.pdf"), std::string::npos);
  EXPECT_EQ(error("url.pdf"),
            "FileInfo invalid. The file \"url.pdf\" may only be downloaded over http or https");
  EXPECT_EQ(error("empty.pdf"), "") << "an empty descriptor leaves the entry as it is";
  EXPECT_NE(error("bad.pdf"), "");
}

TEST(JobContainer, DownloadsAreBoundedByTheSetting) {
  ScopedDataDir data;  // the agent's settings of this test
  TConfigManager::WriteString("MaxDownloadSizeMB", "1");
  LoopbackHttpServer server;
  const std::int32_t limit = 1 << 20;
  // The bound is inclusive: 1,048,576 bytes pass and one byte more is refused. The file of 8 MiB
  // has to end in the same message as the one just over the limit.
  const struct {
    std::string name, path, error;
  } cases[] = {
      {"fits.pdf", "/" + std::to_string(limit), ""},
      {"empty.pdf", "/0", ""},
      {"announced.pdf", "/" + std::to_string(limit + 1),
       "Download of \"announced.pdf\" failed: the file is larger than 1 MB (setting MaxDownloadSizeMB)"},
      {"streamed.pdf", "/stream/" + std::to_string(8 * limit),
       "Download of \"streamed.pdf\" failed: the file is larger than 1 MB (setting MaxDownloadSizeMB)"},
      {"missing.pdf", "/nothing", "Download of \"missing.pdf\" failed: HTTP status 404"},
  };
  json metadata = json::array();
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& c : cases) {
    metadata.push_back({{"file_name", c.name}, {"copies", 1}, {"file_content_type", 4}});
    entries.push_back({c.name, json{{"url", server.Url(c.path)}}.dump()});
  }
  TClientPrintJobParser parser(PayloadStream(ZipJob(metadata, entries)));
  // Without this the downloads would be refused for being on this machine, and the size limit
  // would not be reached.
  const TJobNetworkAccess fromLoopbackPage("https://127.0.0.1", nullptr);  // the server is the page's host
  parser.SetNetworkAccess(fromLoopbackPage);
  // All files belong to one parser, so this also shows that a failed download does not keep the
  // next one from working.
  for (const auto& c : cases) {
    std::string error;
    try {
      parser.ExtractFile(c.name, 4);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
    const fs::path file = fs::path(parser.JobFolder()) / c.name;
    if (c.error.empty()) {
      // The path of a download that succeeds is a slash and the number of bytes, so it doubles as
      // the expected size.
      const std::string size = c.path.substr(1);
      EXPECT_EQ(fs::file_size(file), std::stoul(size)) << c.name;
    } else if (c.name != "missing.pdf") {
      EXPECT_FALSE(fs::exists(file)) << c.name << ": nothing of a refused download is kept";
    }
  }
  // A setting that gives no bound leaves the default one, which the 2 MiB file fits.
  TConfigManager::WriteString("MaxDownloadSizeMB", "0");
  TClientPrintJobParser second(PayloadStream(
      ZipJob({{{"file_name", "two.pdf"}, {"copies", 1}, {"file_content_type", 4}}},
             {{"two.pdf", json{{"url", server.Url("/stream/" + std::to_string(2 * limit))}}.dump()}})));
  second.SetNetworkAccess(fromLoopbackPage);
  second.ExtractFile("two.pdf", 4);
  // Twice the limit set before, so the 1 MB bound is no longer in force.
  EXPECT_EQ(fs::file_size(fs::path(second.JobFolder()) / "two.pdf"), 2u * limit);
}

// A URL job file on this machine (or a local network) is fetched only when its host is the page's own or
// its host:port is on the allow list; every other form of a loopback address is refused before a request.
TEST(JobContainer, DownloadsReachThisMachineOnlyForTheOriginHostOrTheAllowList) {
  ScopedDataDir data;
  LoopbackHttpServer server;
  const std::string port = std::to_string(server.Port());
  auto listed = std::make_shared<ListedDestinations>();
  listed->Allow("127.0.0.2:" + port);  // another port of another host: allows nothing here
  const std::string refused =
      "Download of \"a.pdf\" failed: the address is on this machine or a local network, and the destination "
      "is not on the allow list";
  const struct {
    std::string origin, url, error;
  } cases[] = {
      {"", server.Url("/10"), refused},
      {"https://shop.example", server.Url("/10"), refused},
      {"https://shop.example", "http://localhost:" + port + "/10", refused},
      {"https://shop.example", "http://[::ffff:127.0.0.1]:" + port + "/10", refused},
      {"https://shop.example", "http://0.0.0.0:" + port + "/10", refused},
      {"https://shop.example", "http://2130706433:" + port + "/10", refused},
      {"https://shop.example", "http://shop.example@127.0.0.1:" + port + "/10", refused},
      {"https://127.0.0.1:8443", server.Url("/10"), ""},
      {"https://LocalHost", "http://localhost:" + port + "/10", ""},
  };
  for (const auto& c : cases) {
    TClientPrintJobParser parser(
        PayloadStream(ZipJob({{{"file_name", "a.pdf"}, {"copies", 1}, {"file_content_type", 4}}},
                             {{"a.pdf", json{{"url", c.url}}.dump()}})));
    parser.SetNetworkAccess(TJobNetworkAccess(c.origin, listed));
    // The error text alone would not show whether the server had been contacted first. The
    // difference in its request count does: 0 for a refusal and 1 for a download.
    const int before = server.Requests();
    std::string error;
    try {
      parser.ExtractFile("a.pdf", 4);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.origin << " " << c.url;
    EXPECT_EQ(server.Requests() - before, c.error.empty() ? 1 : 0) << c.url;
  }
  // On the allow list as host:port, from any page.
  listed->Allow("127.0.0.1:" + port);
  TClientPrintJobParser parser(
      PayloadStream(ZipJob({{{"file_name", "a.pdf"}, {"copies", 1}, {"file_content_type", 4}}},
                           {{"a.pdf", json{{"url", server.Url("/10")}}.dump()}})));
  parser.SetNetworkAccess(TJobNetworkAccess("https://shop.example", listed));
  EXPECT_NO_THROW(parser.ExtractFile("a.pdf", 4));
  EXPECT_EQ(fs::file_size(fs::path(parser.JobFolder()) / "a.pdf"), 10u);
}

TEST(JobFiles, KeysDefaultsAndKinds) {
  auto files = ParseJobFileInfos(json::parse(R"([
    {"file_name": "report.DOCX", "copies": 1},
    {"file_name": "photo.jpg", "copies": 1, "file_type": 9},
    {"file_name": "notes.md", "copies": 1},
    {"file_name": "a.pdf", "copies": 1, "file_type": 5, "manual_duplex": "yes", "range": "1-2", "rotation": 3},
    {"file_name": "a.txt", "copies": 1, "file_type": 6}
  ])"));
  ASSERT_EQ(files.size(), 5u);
  // An extension counts in upper case too. The photo is known by its name in spite of its
  // file_type 9, and an extension without a kind of its own gives Generic.
  EXPECT_EQ(files[0]->Kind(), TFileKind::DocumentGeneric);
  EXPECT_EQ(files[1]->Kind(), TFileKind::Image);
  EXPECT_EQ(files[2]->Kind(), TFileKind::Generic);
  // The cast to a reference throws for any other class, so it also checks that type 5 produced the
  // PDF kind.
  auto& pdf = dynamic_cast<TJobFilePDFInfo&>(*files[3]);
  EXPECT_FALSE(pdf.ManualDuplex) << "a key of another type counts as absent";
  EXPECT_EQ(pdf.Range, "1-2");
  EXPECT_EQ(pdf.Rotation, 3);
  auto& txt = dynamic_cast<TJobFileTXTInfo&>(*files[4]);
  // The metadata gave none of these, so they are the defaults of a text file.
  EXPECT_EQ(txt.FontSize, 10);
  EXPECT_EQ(txt.Color, "#000000");
  EXPECT_DOUBLE_EQ(txt.MarginLeft, 0.5);
  EXPECT_EQ(files[0]->FileContentType, -1);

  // The decrypted password reaches only kinds that take one.
  pdf.Password = "secret";
  // Once there is a decrypted password it is returned in place of the one that came with the job.
  pdf.DecryptedPassword = "plain:secret";
  EXPECT_EQ(pdf.GetPassword(), "plain:secret");
  txt.Password = "secret";
  txt.DecryptedPassword = "plain:secret";
  EXPECT_EQ(txt.GetPassword(), "");
}

TEST(JobFiles, PageRangesAndPasses) {
  // Pages may come in any order and a blank range is valid, as is "0". A range that runs
  // backwards, goes past the last page or has a part that is not a number or a simple span is
  // refused as a whole.
  EXPECT_TRUE(IsValidPageRange("3,1", 3));
  EXPECT_TRUE(IsValidPageRange("   ", 3));
  EXPECT_TRUE(IsValidPageRange("0", 3));
  EXPECT_FALSE(IsValidPageRange("2-5", 3));
  EXPECT_FALSE(IsValidPageRange("1-2,x", 3));
  EXPECT_FALSE(IsValidPageRange("1-2-3", 3));
  EXPECT_FALSE(IsValidPageRange("3-1", 3));
  using L = std::vector<std::string>;
  // The first flag splits the pages for printing both sides by hand, the second reverses the
  // order, and the third selects the first pass.
  EXPECT_EQ(PageList("3,1", false, false, true), (L{"3", "1"}));
  EXPECT_EQ(PageList("1-3", false, true, true), (L{"3", "2", "1"}));
  // The first pass prints the even pages from the last to the first, and the second the odd ones
  // upwards. With five pages the first pass is 4, 2, and page 5 has no partner. Reversing swaps
  // the two: first the odd pages upwards, then the even ones downwards.
  EXPECT_EQ(PageList("1-5", true, false, true), (L{"4", "2"}));
  EXPECT_EQ(PageList("1-5", true, false, false), (L{"1", "3", "5"}));
  EXPECT_EQ(PageList("1-6", true, false, true), (L{"6", "4", "2"}));
  EXPECT_EQ(PageList("1-6", true, false, false), (L{"1", "3", "5"}));
  EXPECT_EQ(PageList("1-6", true, true, true), (L{"1", "3", "5"}));
  EXPECT_EQ(PageList("1-6", true, true, false), (L{"6", "4", "2"}));
  EXPECT_EQ(PageList(" ", false, false, true), L{});
}

TEST(JobGroups, HeaderAndLocators) {
  const std::string job = JobPayload("data", kNetwork);
  // The payload holds the number of jobs, the length of their data, the data and then a JSON list
  // of where each job starts and ends. The cases break one part each: a length of 1000 with one
  // byte left, text that is not JSON, three entries for two jobs, and an entry without its end.
  const struct {
    std::string payload;
    std::string message;
  } cases[] = {
      {Int32LE(1) + Int32LE(1000) + "x", "Invalid ClientPrintJobGroup: The data indexes are not consistent"},
      {Int32LE(1) + Int32LE(0) + "not json", "Invalid ClientPrintJobGroup: JSON data is not valid: "},
      {Int32LE(2) + Int32LE(0) +
           R"([{"startIndex":0,"endIndex":1},{"startIndex":0,"endIndex":1},{"startIndex":0,"endIndex":1}])",
       "Invalid ClientPrintJobGroup: Jobs Count does not match JSON metadata value"},
      {Int32LE(1) + Int32LE(0) + R"([{"startIndex":0}])",
       "Invalid ClientPrintJobGroup: JSON metadata is not complete"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      TClientPrintJobGroupParser parser(PayloadStream(c.payload));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error.substr(0, c.message.size()), c.message);
  }
  TClientPrintJobGroupParser group(PayloadStream(GroupPayload({job, JobPayload("PCC=2|zz", kNetwork)})));
  ASSERT_EQ(group.JobsCount(), 2);
  // Jobs count from 0, so this is the one with the "PCC=2" prefix.
  auto second = group.GetJob(1);
  EXPECT_EQ(second->Files()[0]->Copies, 2);
  const TJobFileInfo& raw = *second->Files()[0];
  // The job's data is found by offset and size inside the file at DataPath, and it must not run
  // into the neighbouring job or the descriptor.
  EXPECT_EQ(ReadFileText(raw.DataPath).substr(raw.DataOffset, raw.DataSize), "PCC=2|zz");
  try {
    // An index equal to the number of jobs is the first one out of range.
    group.GetJob(2);
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "ClientPrintJobGroup parsing error: Index overflow");
  }
}

}  // namespace
}  // namespace velm
