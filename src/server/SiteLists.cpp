/*
 * Turns typed text into normalized site entries and applies them to two kinds of list: the allow
 * and block lists of the user, and the allow list of the machine with the policy files of
 * installed Chromium browsers. Additions and removals pass the text through SiteEntryFromText
 * first, so refused text throws before a file is touched. The user's lists are migrated under
 * TSiteListLock before they are read or extended. The machine's list is read whole, changed in
 * memory and replaced, and the browser files are updated after it.
 */
#include "server/SiteLists.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "common/AtomicFile.h"
#include "common/HarUtils.h"
#include "common/Uri.h"
#include "server/ChromiumPolicy.h"
#include "server/WhiteListForm.h"

namespace velm {
namespace {

std::invalid_argument Refused(const std::string& text, const std::string& why) {
  return std::invalid_argument("'" + text + "' is not a site: " + why);
}

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A host name (labels of letters, digits, "-" and "_"; "_" because intranet names carry it), optionally
// behind one leading "*." wildcard; IPv4 addresses pass as host names.
bool IsHostPattern(std::string_view host) {
  // The wildcard is taken off first, so a "*" further in fails the label check, as does a bare
  // "*.", which is too short to be stripped. The 253 limit counts the name without the wildcard.
  if (host.size() > 2 && host.substr(0, 2) == "*.") host.remove_prefix(2);
  if (host.empty() || host.size() > 253) return false;
  std::size_t labelLength = 0;
  for (char c : host) {
    // A dot must close a non-empty label, which refuses "a..b" and ".a"; a trailing dot is caught
    // by the final return, where the label length is 0 again.
    if (c == '.') {
      if (labelLength == 0) return false;
      labelLength = 0;
    } else if (IsLabelChar(c) && ++labelLength <= 63) {
      continue;
    } else {
      return false;
    }
  }
  return labelLength != 0;
}

bool IsBracketedIPv6(std::string_view host) {
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
      return false;
  return true;
}

void WriteMachineSiteList(const std::vector<std::string>& lines) {
  const std::filesystem::path path = MachineAllowListPath();
  std::string text;
  // Each line ends in CRLF; ReadMachineSiteList takes the "\r" off again, so entries survive
  // repeated rewrites unchanged.
  for (const std::string& line : lines) text += line + "\r\n";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) throw std::runtime_error("Unable to write the machine's allow list " + path.string() + ": " + ec.message());
  try {
    // Every user's agent reads it.
    ReplaceFileAtomically(path, text, 0644);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Unable to write the machine's allow list: ") + e.what());
  }
}

// Lines are trimmed and lowered before conversion, so their patterns compare equal to those of an
// entry from SiteEntryFromText, whatever case or spacing the file has.
std::vector<std::string> PatternsOf(const std::vector<std::string>& entries) {
  std::vector<std::string> patterns;
  for (const std::string& entry : entries)
    if (!Trim(entry).empty())
      for (std::string& pattern : ChromiumPatternsForSite(LowerAscii(Trim(entry)))) patterns.push_back(std::move(pattern));
  return patterns;
}

// Only the line is trimmed: entry is expected to come from SiteEntryFromText, which leaves no
// surrounding spaces.
bool SameEntry(const std::string& line, const std::string& entry) {
  return EqualsIgnoreCaseAscii(Trim(line), entry);
}

}  // namespace

std::string SiteEntryFromText(const std::string& typed) {
  const std::string text = Trim(typed);
  if (text.empty()) throw std::invalid_argument("The site is empty.");
  std::string url = text.find("://") == std::string::npos ? "http://" + text : text;

  // ":*" (any port) is a list form, not a URL: take it off the authority before parsing.
  bool anyPort = false;
  {
    const std::size_t start = url.find("://") + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    if (end - start >= 2 && url.compare(end - 2, 2, ":*") == 0) {
      anyPort = true;
      url.erase(end - 2, 2);
    }
  }
  const TUri uri = ParseUri(url, "http");
  if (!uri.Valid) throw Refused(text, "the port must be a number from 1 to 65535.");
  if (uri.Host.empty()) throw Refused(text, "it names no host.");
  if (!IsHostPattern(uri.Host) && !IsBracketedIPv6(uri.Host))
    throw Refused(text, "the host may hold only letters, digits, '-', '_' and dots, optionally after '*.'.");
  // Reached by text such as "a.example:80:*": taking off ":*" leaves port 80 behind.
  if (anyPort && uri.PortNumber != 0) throw Refused(text, "it names two ports.");

  std::string entry = LowerAscii(uri.Host);
  if (anyPort) {
    entry += ":*";
  } else if (uri.PortNumber != 0) {
    entry += ":" + std::to_string(uri.PortNumber);
  }
  return entry;
}

TSiteListLock::TSiteListLock() {
  const std::filesystem::path dir = GetUserDataDir();
  CreatePrivateDirectories(dir);
  const std::filesystem::path file = dir / "site_lists.lock";
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0)
    throw std::runtime_error("Unable to open the site list lock " + file.string() + ": " +
                             std::strerror(errno));
  // A signal can interrupt the wait, so EINTR tries again. Other errors close the descriptor here,
  // because the destructor does not run when a constructor throws; errno is saved first since
  // close may change it.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    ::close(fd_);
    throw std::runtime_error("Unable to lock " + file.string() + ": " + std::strerror(error));
  }
}

TSiteListLock::~TSiteListLock() { ::close(fd_); }  // closing the only descriptor releases the lock

std::filesystem::path SiteListPath(SiteList list) {
  return list == SiteList::Allow ? AllowListPath() : BlockListPath();
}

std::string AddSite(SiteList list, const std::string& text) {
  const std::string entry = SiteEntryFromText(text);
  {
    // An older list must be carried over before the new file exists, or its sites would be lost.
    const TSiteListLock lock;
    // The lock ends with this block. It belongs to the open file, so a second TSiteListLock taken
    // by the same thread while this one lives would wait forever.
    MigrateSiteLists();
  }
  RememberSite(entry, list == SiteList::Allow);
  return entry;
}

std::vector<std::string> ReadSiteList(SiteList list) {
  {
    const TSiteListLock lock;
    MigrateSiteLists();
  }
  return LoadLinesFromFile(SiteListPath(list));
}

std::vector<std::string> ReadMachineSiteList() {
  const std::filesystem::path path = MachineAllowListPath();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  std::ifstream in(path, std::ios::binary);
  // An unreadable file must not pass for an empty list: the callers write back what they read, and
  // the other entries would be lost.
  if (!in) throw std::runtime_error("Unable to read the machine's allow list " + path.string() + ": " + std::strerror(errno));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

TMachineSiteChange AllowMachineSite(const std::string& text) {
  TMachineSiteChange change;
  change.entry = SiteEntryFromText(text);
  std::vector<std::string> lines = ReadMachineSiteList();
  if (std::none_of(lines.begin(), lines.end(), [&](const std::string& l) { return SameEntry(l, change.entry); })) {
    lines.push_back(change.entry);
    WriteMachineSiteList(lines);
    change.listChanged = true;
  }
  // Written again when the list had the entry: a browser installed since then gets its file.
  for (const TChromiumBrowser& browser : InstalledChromiumBrowsers()) {
    UpdateChromiumPolicyFile(browser.policyDir, ChromiumPatternsForSite(change.entry), {});
    change.policyFiles.push_back(AgentChromiumPolicyFile(browser.policyDir));
  }
  return change;
}

TMachineSiteChange RemoveMachineSite(const std::string& text) {
  TMachineSiteChange change;
  change.entry = SiteEntryFromText(text);
  std::vector<std::string> lines = ReadMachineSiteList();
  // Every matching line goes, so duplicates that differ only in case or spacing are removed
  // together.
  const auto end = std::remove_if(lines.begin(), lines.end(), [&](const std::string& l) { return SameEntry(l, change.entry); });
  if (end != lines.end()) {
    lines.erase(end, lines.end());
    WriteMachineSiteList(lines);
    change.listChanged = true;
  }
  // Computed after the erase, so the patterns of the removed entry count as kept only if a
  // remaining entry yields them too.
  const std::vector<std::string> kept = PatternsOf(lines);
  std::vector<std::string> remove;
  for (const std::string& pattern : ChromiumPatternsForSite(change.entry))
    if (std::find(kept.begin(), kept.end(), pattern) == kept.end()) remove.push_back(pattern);
  // Runs even when the list lacked the entry, so repeating the command finishes a removal that
  // failed after the list was written.
  for (const TChromiumBrowser& browser : InstalledChromiumBrowsers()) {
    std::error_code ec;
    const std::filesystem::path file = AgentChromiumPolicyFile(browser.policyDir);
    // A browser without the agent's file has nothing to take out, and is left out of policyFiles.
    if (!std::filesystem::exists(file, ec)) continue;
    UpdateChromiumPolicyFile(browser.policyDir, {}, remove);
    change.policyFiles.push_back(file);
  }
  return change;
}

}  // namespace velm
