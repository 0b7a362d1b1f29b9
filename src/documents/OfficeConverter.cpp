#include "documents/OfficeConverter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ChildConfinement.h"
#include "common/WorkerProcess.h"
#include "printing/HarPrinters.h"
#include "runtime/EventLog.h"

namespace velm {

namespace {

namespace fs = std::filesystem;

// Bumped by CancelOfficeConversions; a conversion that sees it change ends its child.
std::atomic<std::uint64_t> gCancelGeneration{0};

constexpr const char* kSuiteProgram = "soffice";
constexpr const char* kSuiteRegistry = "/usr/lib/libreoffice/share/registry/main.xcd";
// The suite's Python script provider (python3-uno, libreoffice-script-provider-python): without it the
// script URL below does nothing.
constexpr const char* kSuitePythonProvider = "/usr/lib/libreoffice/program/pythonscript.py";
// The script that opens a document with its password, shipped beside the agent; the suite runs it from
// the private profile's script folder under this name.
constexpr const char* kPasswordScript = "OfficeConvert.py";
constexpr const char* kPasswordScriptUrl = "vnd.sun.star.script:OfficeConvert.py$Convert?language=Python&location=user";
// What the script answers when the password does not open the document.
constexpr const char* kPasswordRefused = "error: password";

// The suite's "major.minor" version as its own registry states it ("7.4" when it cannot be read). A
// profile that records this version as its last one is not treated as an upgrade, so the suite skips the
// self-test that it otherwise runs on every headless start. Read once per process.
const std::string& SuiteVersion() {
  static const std::string version = [] {
    std::ifstream in(kSuiteRegistry, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    const auto at = all.find("\"ooSetupVersion\"");
    const auto value = at == std::string::npos ? at : all.find("<value>", at);
    if (value != std::string::npos && value - at < 400) {
      const auto start = value + 7;
      const auto end = all.find('<', start);
      std::string v = all.substr(start, end - start);
      if (!v.empty() && v.size() < 16) return v;
    }
    return std::string("7.4");
  }();
  return version;
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw EPrinter("Cannot write \"" + path.string() + "\"");
}

}  // namespace

void SeedOfficeProfile(const std::string& profileDir) {
  const fs::path profile(profileDir);
  std::error_code ec;
  fs::create_directories(profile / "user", ec);
  if (ec) throw EPrinter("Cannot create the office profile \"" + profileDir + "\": " + ec.message());
  WriteText(profile / "user" / "registrymodifications.xcu",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
            "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
            "<item oor:path=\"/org.openoffice.Setup/Product\"><prop oor:name=\"ooSetupLastVersion\" "
            "oor:op=\"fuse\"><value>" +
                SuiteVersion() +
                "</value></prop></item>\n"
                "<item oor:path=\"/org.openoffice.Setup/Office\"><prop oor:name=\"ooSetupInstCompleted\" "
                "oor:op=\"fuse\"><value>true</value></prop></item>\n"
                "</oor:items>\n");
}

namespace {

// A file: URL of an absolute path (every byte outside the unreserved set escaped).
std::string FileUrl(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// The extension of the name when it is short and plain ("" otherwise): the suite's type detection also
// looks at it.
std::string PlainExtension(const std::string& name) {
  const auto slash = name.find_last_of('/');
  const auto dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = name.substr(dot);
  if (ext.size() > 8) return {};
  for (std::size_t i = 1; i < ext.size(); ++i)
    if (!std::isalnum(static_cast<unsigned char>(ext[i]))) return {};
  return ext;
}

// The last non-empty line of the child's output, for the error text.
std::string LastLine(const fs::path& log) {
  std::ifstream in(log);
  std::string line, last;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos && line.find("javaldx") == std::string::npos)
      last = line;
  if (last.size() > 300) last.resize(300);
  return last;
}

// The folders the suite reads and runs programs from: the system's, and the user's own fonts and font
// settings (the suite's HOME is the private one, so they are named from the agent's).
std::vector<std::string> SuiteReadablePaths() {
  std::vector<std::string> paths = {"/usr", "/etc", "/lib", "/lib64", "/bin", "/sbin", "/opt", "/proc", "/sys",
                                    "/var/cache/fontconfig", "/var/spool/libreoffice", "/var/lib/libreoffice",
                                    "/dev/urandom", "/dev/random", "/dev/zero"};
  if (const char* home = ::getenv("HOME"); home && *home) {
    for (const char* sub : {"/.fonts", "/.local/share/fonts", "/.cache/fontconfig", "/.config/fontconfig"})
      paths.push_back(std::string(home) + sub);
  }
  return paths;
}

// Starts the suite in the private folder work: on the input with the command line's conversion, or, when
// request is set, running the password script, which reads request from standard input. The child leads
// a process group of its own so that everything it starts can be ended together.
pid_t StartSuite(const fs::path& work, const fs::path& input, const std::uint64_t maxBytes,
                 const std::string* request) {
  const std::string profileUrl = "-env:UserInstallation=" + FileUrl((work / "profile").string());
  const std::string outDir = (work / "out").string();
  const std::string log = (work / "convert.log").string();
  const std::string in = input.string();
  // Everything the child needs is built before fork: after it only async-signal-safe calls are allowed.
  std::vector<std::string> args = {kSuiteProgram, "--headless", "--invisible", "--norestore", "--nolockcheck",
                                   "--nodefault", "--nologo", profileUrl};
  if (request) {
    args.push_back(kPasswordScriptUrl);
  } else {
    for (const std::string& arg : {std::string("--convert-to"), std::string("pdf"), std::string("--outdir"), outDir, in})
      args.push_back(arg);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = {"HOME=" + (work / "home").string(), "TMPDIR=" + (work / "tmp").string(),
                                      "SAL_USE_VCLPLUGIN=svp", "LANG=C.UTF-8"};
  if (const char* path = ::getenv("PATH")) envText.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The suite reads and runs only the system's files, writes only in its private folder, and has no
  // network: a document cannot pull linked files or URLs into the print.
  TConfinementRules rules;
  rules.Readable = SuiteReadablePaths();
  rules.Writable = {work.string(), "/dev/null"};
  // The suite makes its single-instance socket in /tmp.
  rules.PrivateTmp = (work / "tmp").string();
  const TChildConfinement confinement(rules);
  static std::atomic<bool> noted{false};
  if (!confinement.Notes().empty() && !noted.exchange(true))
    for (const std::string& note : confinement.Notes()) logger().Warning(note);

  // The request goes through a pipe that holds it whole (it is far below a pipe's capacity), written
  // before the child starts: never on the command line or in the environment, which other users can read.
  int requestPipe[2] = {-1, -1};
  if (request) {
    if (::pipe2(requestPipe, O_CLOEXEC) != 0)
      throw EPrinter(std::string("Cannot start the office converter: ") + std::strerror(errno));
    const std::string line = *request + "\n";
    const bool written = ::write(requestPipe[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(requestPipe[1]);
    if (!written) {
      ::close(requestPipe[0]);
      throw EPrinter("Cannot hand the document's password to the office converter");
    }
  }
  constexpr char kConfineFailed[] = "The office suite could not be confined\n";

  const pid_t pid = ::fork();
  if (pid < 0) {
    if (requestPipe[0] >= 0) ::close(requestPipe[0]);
    throw EPrinter(std::string("Cannot start the office converter: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const rlimit size{maxBytes, maxBytes};
    ::setrlimit(RLIMIT_FSIZE, &size);
    const int stdinFd = requestPipe[0] >= 0 ? requestPipe[0] : ::open("/dev/null", O_RDONLY);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (stdinFd >= 0) ::dup2(stdinFd, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (confinement.ApplyInChild() != 0) {
      (void)!::write(2, kConfineFailed, sizeof kConfineFailed - 1);
      ::_exit(126);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (requestPipe[0] >= 0) ::close(requestPipe[0]);
  // Also from the parent, so that the group exists before anyone signals it.
  ::setpgid(pid, pid);
  return pid;
}

}  // namespace

std::string ConvertToPdf(const std::string& source, const std::string& workDir,
                         const std::string& documentName, const TOfficeLimits& limits,
                         const std::string& password) {
  if (password.size() > kMaxOfficePasswordBytes)
    throw EPrinter(documentName + ": The password is longer than " + std::to_string(kMaxOfficePasswordBytes) +
                   " bytes");
  const std::uint64_t generation = gCancelGeneration.load();
  const fs::path work(workDir);
  std::error_code ec;
  fs::create_directories(work / "in", ec);
  fs::create_directories(work / "out", ec);
  fs::create_directories(work / "home", ec);
  fs::create_directories(work / "tmp", ec);
  SeedOfficeProfile((work / "profile").string());
  // The suite sees the document under a fixed, absolute name in the private folder: nothing of the page's
  // file name can read as an option or a URL, and the PDF's name is known in advance.
  const fs::path input = work / "in" / ("document" + PlainExtension(documentName));
  if (::link(source.c_str(), input.c_str()) != 0) {
    fs::copy_file(source, input, fs::copy_options::overwrite_existing, ec);
    if (ec) throw EPrinter("Cannot open file \"" + source + "\". " + ec.message());
  }

  const fs::path pdf = work / "out" / "document.pdf";
  std::string request;
  if (!password.empty()) {
    // Only the suite's scripting interface takes a password: the script goes into the private profile's
    // script folder, where the suite looks for scripts of the user.
    const char* named = ::getenv("VELM_OFFICE_SCRIPT");
    const fs::path script = named && *named ? fs::path(named) : TWorkerProcess::Installed(kPasswordScript);
    if (!fs::is_regular_file(script, ec) || !fs::is_regular_file(kSuitePythonProvider, ec))
      throw EPrinter(documentName +
                     ": Opening office documents with a password needs the office suite's Python scripting "
                     "(python3-uno) and " +
                     script.string() + ", which are not installed");
    const fs::path scripts = work / "profile" / "user" / "Scripts" / "python";
    fs::create_directories(scripts, ec);
    fs::copy_file(script, scripts / kPasswordScript, fs::copy_options::overwrite_existing, ec);
    if (ec) throw EPrinter("Cannot prepare the office converter: " + ec.message());
    request = nlohmann::json{{"input", FileUrl(input.string())}, {"output", FileUrl(pdf.string())}, {"password", password}}
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  const pid_t pid = StartSuite(work, input, limits.MaxOutputBytes, password.empty() ? nullptr : &request);
  const auto deadline = std::chrono::steady_clock::now() + limits.Timeout;
  int status = 0;
  std::string stopped;
  // Polled, because the child's end, the deadline and a cancel must all be noticed; 20 ms against a
  // conversion of about a second costs nothing.
  while (true) {
    // Looked at without reaping: while the child is not reaped its id (the group's id) cannot be reused,
    // so the group can be signalled safely below.
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if ((r == 0 && info.si_pid == pid) || (r < 0 && errno != EINTR)) break;
    if (gCancelGeneration.load() != generation) {
      stopped = documentName + ": The document conversion was cancelled";
    } else if (std::chrono::steady_clock::now() >= deadline) {
      const auto ms = limits.Timeout.count();
      stopped = documentName + ": The document conversion took longer than " +
                (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    }
    if (!stopped.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever the suite still runs in its group goes, then the child is reaped.
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!stopped.empty()) throw EPrinter(stopped);

  if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
    throw EPrinter(documentName +
                   ": Printing office documents needs the office suite (soffice), which is not installed");
  struct stat st {};
  if (::lstat(pdf.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ)
      throw EPrinter(documentName + ": The converted document is larger than the limit of " +
                     std::to_string(limits.MaxOutputBytes >> 20) + " MB");
    std::string reason = LastLine(work / "convert.log");
    if (reason == kPasswordRefused)
      throw EPrinter(documentName + ": The password does not open the document");
    if (reason.rfind("error: ", 0) == 0) reason.erase(0, 7);
    if (reason.empty()) reason = "the office suite gave no reason";
    throw EPrinter(documentName + ": The document could not be converted: " + reason);
  }
  return pdf.string();
}

void CancelOfficeConversions() { gCancelGeneration.fetch_add(1); }

namespace {

// OOXML encryption wraps the package in a compound file with an "EncryptedPackage" stream; its name is
// stored in UTF-16 in the compound file's directory.
bool IsEncryptedCompoundFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[8] = {};
  if (!in.read(magic, 8) || std::memcmp(magic, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) != 0) return false;
  static const std::string name = [] {
    std::string s;
    for (char c : std::string("EncryptedPackage")) {
      s += c;
      s += '\0';
    }
    return s;
  }();
  // The directory sits anywhere in the file; a bounded scan keeps a huge file cheap.
  std::string head(4 << 20, '\0');
  in.clear();
  in.seekg(0);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head.find(name) != std::string::npos;
}

// An ODF package lists encrypted entries with encryption data in its manifest.
bool IsEncryptedPackage(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) return false;
  bool encrypted = false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(archive, "META-INF/manifest.xml", 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size < (1u << 20)) {
    if (zip_file_t* file = zip_fopen(archive, "META-INF/manifest.xml", 0)) {
      std::string text(static_cast<std::size_t>(st.size), '\0');
      const zip_int64_t n = zip_fread(file, text.data(), text.size());
      if (n > 0) text.resize(static_cast<std::size_t>(n));
      encrypted = text.find("encryption-data") != std::string::npos;
      zip_fclose(file);
    }
  }
  zip_discard(archive);
  return encrypted;
}

}  // namespace

bool IsPasswordProtectedDocument(const std::string& path) {
  return IsEncryptedCompoundFile(path) || IsEncryptedPackage(path);
}

}  // namespace velm
