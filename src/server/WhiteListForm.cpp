#include "server/WhiteListForm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/AtomicFile.h"
#include "common/HarUtils.h"
#include "common/Uri.h"
#include "runtime/Desktop.h"
#include "runtime/EventLog.h"
#include "runtime/MainLoop.h"
#include "server/SiteLists.h"

namespace velm {
namespace {

struct HostAndSite {
  std::string host;
  std::string site;
};

HostAndSite Parse(const std::string& origin) {
  const TUri uri = ParseUri(origin, "http");
  HostAndSite result;
  if (!uri.Valid || uri.Host.empty()) return result;
  result.host = uri.Host;
  result.site = uri.PortNumber == 0 ? uri.Host : uri.Host + ":" + std::to_string(uri.PortNumber);
  return result;
}

std::runtime_error FileError(const std::string& what, const std::filesystem::path& path) {
  return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}

// Lines without their line ends. A list that cannot be read is an error, not an empty list.
std::vector<std::string> ReadList(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    errno = ec ? ec.value() : EISDIR;
    throw FileError("Unable to read the site list", path);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError("Unable to read the site list", path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  if (in.bad()) throw FileError("Unable to read the site list", path);
  return lines;
}

// Replaces the file as a whole (a new private file renamed over the old one), so that a failure half-way
// never leaves a truncated list behind.
void WriteList(const std::filesystem::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  try {
    ReplaceFileAtomically(path, text, 0600);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Unable to write the site list: ") + e.what());
  }
}

void CopyIfMissing(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  if (!std::filesystem::exists(from, ec) || std::filesystem::exists(to, ec)) return;
  WriteList(to, ReadList(from));
}

void CreateIfMissing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError("Unable to create the site list", path);
  ::close(fd);
}

// A blank line is no pattern: it must never approve a page whose origin has no host ("null" is the origin
// of sandboxed frames and local files of any site).
bool ContainsIgnoringCase(const std::vector<std::string>& lines, const std::string& candidate) {
  if (candidate.empty()) return false;
  for (const std::string& line : lines)
    if (!Trim(line).empty() && EqualsIgnoreCaseAscii(line, candidate)) return true;
  return false;
}

// "*" + the rest of text from each "." after the first character, left to right, each followed by suffix.
// A "." as the very first character ends the list at once.
void AddWildcards(const std::string& text, const std::string& suffix, std::vector<std::string>& out) {
  for (std::size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1)) {
    if (dot == 0) break;
    out.push_back(LowerAscii("*" + text.substr(dot) + suffix));
  }
}

}  // namespace

std::string SiteOfOrigin(const std::string& origin) { return Parse(origin).site; }

std::vector<std::string> SiteCandidates(const std::string& origin) {
  const HostAndSite parsed = Parse(origin);
  // An origin without a host names no site, so nothing in the lists can stand for it.
  if (parsed.host.empty()) return {};
  std::vector<std::string> candidates{LowerAscii(parsed.site), LowerAscii(parsed.host + ":*")};
  AddWildcards(parsed.site, "", candidates);
  AddWildcards(parsed.host, ":*", candidates);
  return candidates;
}

std::filesystem::path AllowListPath() { return GetUserDataDir() / "allow_list"; }
std::filesystem::path BlockListPath() { return GetUserDataDir() / "block_list"; }
std::filesystem::path MachineAllowListPath() { return GetMachineConfigPath().parent_path() / "allow_list"; }

void MigrateSiteLists() {
  const std::filesystem::path dir = GetUserDataDir();
  CreatePrivateDirectories(dir);
  CopyIfMissing(dir / "white_list", AllowListPath());
  CopyIfMissing(dir / "black_list", BlockListPath());
  CreateIfMissing(AllowListPath());
  CreateIfMissing(BlockListPath());
}

SiteCheck CheckSite(const std::string& origin) {
  MigrateSiteLists();
  const std::vector<std::string> candidates = SiteCandidates(origin);
  const std::vector<std::string> allow = ReadList(AllowListPath());
  const std::vector<std::string> block = ReadList(BlockListPath());
  for (const std::string& candidate : candidates) {
    if (ContainsIgnoringCase(allow, candidate)) return SiteCheck::Allowed;
    if (ContainsIgnoringCase(block, candidate)) return SiteCheck::Blocked;
  }
  std::error_code ec;
  if (!std::filesystem::exists(MachineAllowListPath(), ec)) return SiteCheck::Unknown;
  const std::vector<std::string> machine = ReadList(MachineAllowListPath());
  for (const std::string& candidate : candidates)
    if (ContainsIgnoringCase(machine, candidate)) return SiteCheck::Allowed;
  return SiteCheck::Unknown;
}

void RememberSite(const std::string& site, bool allowed) {
  const std::filesystem::path path = allowed ? AllowListPath() : BlockListPath();
  CreatePrivateDirectories(path.parent_path());
  // The command line adds sites beside a running agent: one read-and-rewrite at a time.
  const TSiteListLock lock;
  CreateIfMissing(path);
  std::vector<std::string> lines = ReadList(path);
  lines.push_back(site);
  WriteList(path, lines);
}

void AskSite(Desktop& desktop, MainLoop& loop, const std::string& origin, std::function<void(bool)> done) {
  const std::string site = LowerAscii(SiteOfOrigin(origin));
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
  desktop.AskSite(site, [&loop, site, shared](SiteDecision decision) {
    // The desktop answers on its own thread; the lists are written and the connection decided on the main
    // loop, one answer after another, so that two answers never append to a list at the same time.
    loop.Post([site, shared, decision] {
      bool allowed = decision.answer == SiteAnswer::Allow;
      if (decision.dontAskAgain && !site.empty()) {
        try {
          RememberSite(site, allowed);
        } catch (const std::exception& e) {
          logger().Error(e.what());
          allowed = false;
        }
      }
      (*shared)(allowed);
    });
  });
}

}  // namespace velm
