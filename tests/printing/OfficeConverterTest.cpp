// The office suite run headless as a converter: a document becomes a PDF; a conversion that is cancelled
// or runs out of time ends with its whole process group; a machine without the suite gets a clear text.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "printing/HarPrinters.h"
#include "documents/OfficeConverter.h"
#include "printing/OfficeTestSupport.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

namespace fs = std::filesystem;
using namespace velm::test;
using namespace std::chrono_literals;

// Whether any process still runs with the text in its command line.
bool AnyProcessMentions(const std::string& text) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(text) != std::string::npos) return true;
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class OfficeConverter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SuiteInstalled()) GTEST_SKIP() << "the office suite is not installed (scripts/install-deps)";
    fs::create_directories(dir_.Path() / "work");
  }
  std::string Work() const { return (dir_.Path() / "work").string(); }
  TempDir dir_;
};

TEST_F(OfficeConverter, ADocumentBecomesAPdfWhateverItsNameSays) {
  // A name that would read as options if it reached the suite's command line as it is.
  const fs::path source = dir_.Path() / "--convert-to txt --outdir .. %20.fodt";
  WriteFileText(source, TextDocumentFodt({"First page", "Second page", "Third page"}));
  const auto start = std::chrono::steady_clock::now();
  const std::string pdf = ConvertToPdf(source.string(), Work(), "doc.fodt");
  const auto took = std::chrono::steady_clock::now() - start;
  const RunResult info = RunProgram("/usr/bin/pdfinfo", {pdf});
  EXPECT_NE(info.out.find("Pages:           3"), std::string::npos) << info.out;
  const RunResult text = RunProgram("/usr/bin/pdftotext", {pdf, "-"});
  EXPECT_NE(text.out.find("Second page"), std::string::npos) << text.out;
  // The pre-seeded profile spares the suite its first-start work; nothing of the user's profile is used.
  EXPECT_TRUE(fs::exists(dir_.Path() / "work" / "profile" / "user"));
  std::cout << "conversion took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
}

TEST_F(OfficeConverter, ACancelledConversionEndsWithEveryProcessOfTheSuite) {
  const fs::path source = dir_.Path() / "doc.fodt";
  WriteFileText(source, TextDocumentFodt({"One"}));
  auto conversion =
      std::async(std::launch::async, [&] { return ConvertToPdf(source.string(), Work(), "doc.fodt"); });
  // The suite has started once its output file is there.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir_.Path() / "work" / "convert.log"); }, 10s));
  CancelOfficeConversions();
  ASSERT_EQ(conversion.wait_for(10s), std::future_status::ready);
  try {
    conversion.get();
    ADD_FAILURE() << "the conversion was not cancelled";
  } catch (const EPrinter& e) {
    EXPECT_STREQ(e.what(), "doc.fodt: The document conversion was cancelled");
  }
  EXPECT_TRUE(WaitUntil([&] { return !AnyProcessMentions(Work()); }, 5s));

  // A cancel touches only the conversions running at the time.
  fs::create_directories(dir_.Path() / "again");
  EXPECT_NO_THROW(ConvertToPdf(source.string(), (dir_.Path() / "again").string(), "doc.fodt"));
}

TEST_F(OfficeConverter, AConversionOutOfTimeIsKilled) {
  const fs::path source = dir_.Path() / "doc.fodt";
  WriteFileText(source, TextDocumentFodt({"One"}));
  TOfficeLimits limits;
  limits.Timeout = 200ms;
  try {
    ConvertToPdf(source.string(), Work(), "doc.fodt", limits);
    ADD_FAILURE() << "the conversion did not time out";
  } catch (const EPrinter& e) {
    EXPECT_STREQ(e.what(), "doc.fodt: The document conversion took longer than 200 ms");
  }
  EXPECT_TRUE(WaitUntil([&] { return !AnyProcessMentions(Work()); }, 5s));
}

TEST_F(OfficeConverter, AFileTheSuiteCannotReadGivesItsReason) {
  const fs::path source = dir_.Path() / "doc.docx";
  WriteFileText(source, std::string("PK\x03\x04") + " not really a package");
  try {
    ConvertToPdf(source.string(), Work(), "doc.docx");
    ADD_FAILURE() << "converted a broken file";
  } catch (const EPrinter& e) {
    EXPECT_EQ(std::string(e.what()).rfind("doc.docx: The document could not be converted: ", 0), 0u)
        << e.what();
  }
}

TEST(OfficeConverterMissing, WithoutTheSuiteTheTextSaysWhatIsMissing) {
  TempDir dir;
  WriteFileText(dir.Path() / "doc.fodt", "x");
  fs::create_directories(dir.Path() / "work");
  const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", dir.Path().c_str(), 1);
  try {
    ConvertToPdf((dir.Path() / "doc.fodt").string(), (dir.Path() / "work").string(), "doc.fodt");
    ADD_FAILURE() << "converted without the suite";
  } catch (const EPrinter& e) {
    EXPECT_STREQ(
        e.what(),
        "doc.fodt: Printing office documents needs the office suite (soffice), which is not installed");
  }
  ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace velm
