// Office document fixtures written in the tests: flat (single XML file) text documents and spreadsheets,
// turned into other formats by the office suite itself, with a private profile.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "documents/OfficeConverter.h"
#include "support/TestSupport.h"

namespace velm::test {

inline bool SuiteInstalled() {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"})
    if (::access((std::string(dir) + "soffice").c_str(), X_OK) == 0) return true;
  return false;
}

// Whether the suite can run Python scripts (python3-uno and its script provider), which documents with an
// open password need.
inline bool SuiteScriptingInstalled() {
  return SuiteInstalled() && ::access("/usr/lib/libreoffice/program/pythonscript.py", R_OK) == 0;
}

// A text document with one paragraph per page.
inline std::string TextDocumentFodt(const std::vector<std::string>& pages) {
  std::string body;
  for (std::size_t i = 0; i < pages.size(); ++i)
    body += std::string("<text:p") + (i ? " text:style-name=\"P1\"" : "") + ">" + pages[i] + "</text:p>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
         "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" office:version=\"1.2\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.text\">"
         "<office:automatic-styles><style:style style:name=\"P1\" style:family=\"paragraph\">"
         "<style:paragraph-properties fo:break-before=\"page\"/></style:style></office:automatic-styles>"
         "<office:body><office:text>" +
         body + "</office:text></office:body></office:document>\n";
}

// A spreadsheet with one sheet per text; each sheet prints as one page.
inline std::string SpreadsheetFods(const std::vector<std::string>& sheets) {
  std::string body;
  for (std::size_t i = 0; i < sheets.size(); ++i)
    body += "<table:table table:name=\"S" + std::to_string(i + 1) +
            "\"><table:table-row><table:table-cell office:value-type=\"string\"><text:p>" + sheets[i] +
            "</text:p></table:table-cell></table:table-row></table:table>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
         "office:mimetype=\"application/vnd.oasis.opendocument.spreadsheet\">"
         "<office:body><office:spreadsheet>" +
         body + "</office:spreadsheet></office:body></office:document>\n";
}

// A presentation with one slide per text.
inline std::string PresentationFodp(const std::vector<std::string>& slides) {
  std::string body;
  for (std::size_t i = 0; i < slides.size(); ++i)
    body += "<draw:page draw:name=\"p" + std::to_string(i + 1) +
            "\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"3cm\"><draw:text-box>"
            "<text:p>" +
            slides[i] + "</text:p></draw:text-box></draw:frame></draw:page>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<office:document xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
         "office:mimetype=\"application/"
         "vnd.oasis.opendocument.presentation\"><office:body><office:presentation>" +
         body + "</office:presentation></office:body></office:document>\n";
}

// The flat document at source saved by the office suite in format ("docx", "xlsx") beside itself; the
// new file's path. Uses a profile inside dir.
inline std::filesystem::path SaveAs(const std::filesystem::path& source, const std::string& format,
                                    const std::filesystem::path& dir) {
  // A clean environment, as the agent gives its conversions: what a test session inherits (a bus
  // address, a display) makes the suite wait for services at start.
  const RunResult r = RunProgram(
      "/usr/bin/env", {"-i", "PATH=/usr/bin:/bin", "HOME=" + dir.string(), "SAL_USE_VCLPLUGIN=svp",
                       "LANG=C.UTF-8", "/usr/bin/soffice", "--headless", "--norestore", "--nolockcheck",
                       "-env:UserInstallation=file://" + (dir / "fixture-profile").string(), "--convert-to",
                       format, "--outdir", source.parent_path().string(), source.string()});
  std::filesystem::path out = source;
  out.replace_extension("." + format);
  EXPECT_TRUE(std::filesystem::exists(out)) << r.out << r.err;
  return out;
}

// The document at source stored by the office suite itself as an ODF package encrypted with password,
// at target. The suite's command line cannot set a password: a script run inside the suite stores it.
inline void SaveWithPassword(const std::filesystem::path& source, const std::filesystem::path& target,
                             const std::string& password, const std::filesystem::path& dir) {
  const std::filesystem::path profile = dir / "password-profile";
  std::filesystem::create_directories(profile / "user" / "Scripts" / "python");
  WriteFileText(profile / "user" / "Scripts" / "python" / "store.py",
                "import uno\n"
                "from com.sun.star.beans import PropertyValue\n"
                "def p(n, v):\n"
                "    x = PropertyValue(); x.Name = n; x.Value = v; return x\n"
                "def Store(*a):\n"
                "    d = XSCRIPTCONTEXT.getDesktop()\n"
                "    doc = d.loadComponentFromURL('file://" + source.string() + "', '_blank', 0, (p('Hidden', True),))\n"
                "    doc.storeToURL('file://" + target.string() + "', (p('FilterName', 'writer8'), p('Password', '" +
                    password + "')))\n"
                "    doc.close(True)\n"
                "    d.terminate()\n"
                "g_exportedScripts = (Store,)\n");
  const RunResult r = RunProgram(
      "/usr/bin/env", {"-i", "PATH=/usr/bin:/bin", "HOME=" + dir.string(), "SAL_USE_VCLPLUGIN=svp",
                       "LANG=C.UTF-8", "/usr/bin/soffice", "--headless", "--norestore", "--nolockcheck",
                       "-env:UserInstallation=file://" + profile.string(),
                       "vnd.sun.star.script:store.py$Store?language=Python&location=user"});
  EXPECT_TRUE(std::filesystem::exists(target)) << r.out << r.err;
}

}  // namespace velm::test
