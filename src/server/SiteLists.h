// Adding sites to the allow and block lists by hand (the command line now, the settings window later):
// the text the user typed becomes one list entry, or is refused with a reason.
//
// The lists are shared with a running agent, which appends remembered answers to them; every change to
// a list is made while holding the site list lock, so that two writers never lose each other's lines.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velm {

enum class SiteList { Allow, Block };

// The entry for what the user typed: the text is read as a URL (a text without "://" as an http URL, so
// "shop.example.com:8443" works as well as "https://shop.example.com:8443/page"), and the entry is its host,
// followed by ":" and the port when the URL names one. The wildcard forms of the lists are kept: a leading
// "*." on the host and ":*" for any port. Letter case is lowered. Throws std::invalid_argument with the
// reason for an empty text, a malformed URL or port, or a host that is not a DNS name, IPv4 address or
// bracketed IPv6 address (so no text can smuggle a line break or a second entry into a list).
std::string SiteEntryFromText(const std::string& text);

// An exclusive lock on <data dir>/site_lists.lock for the lifetime of the object (flock: released when the
// process ends, whatever way it ends). Blocks until the lock is free; it is only ever held for one read and
// rewrite of a list file. Throws std::runtime_error when the lock file cannot be opened.
class TSiteListLock {
 public:
  TSiteListLock();
  ~TSiteListLock();
  TSiteListLock(const TSiteListLock&) = delete;
  TSiteListLock& operator=(const TSiteListLock&) = delete;

 private:
  int fd_ = -1;
};

// Adds the entry for text (SiteEntryFromText) as the last line of the list, after migrating older list
// files, and returns the entry. Duplicates are not checked. Throws std::invalid_argument for refused text
// (nothing is written) and std::runtime_error on file errors. Any thread; blocks on file I/O.
std::string AddSite(SiteList list, const std::string& text);

// The lines of a list (after migrating older list files), in file order. Throws on file errors.
std::vector<std::string> ReadSiteList(SiteList list);

std::filesystem::path SiteListPath(SiteList list);

// A change to the machine's allow list (MachineAllowListPath) and to the agent's policy file of every
// installed Chromium-family browser (ChromiumPolicy.h).
struct TMachineSiteChange {
  std::string entry;                                // the site list entry of the text given
  bool listChanged = false;                         // the machine's list gained or lost the entry
  std::vector<std::filesystem::path> policyFiles;   // the browser policy files written
};

// Adds the entry for text to the machine's allow list (unless there) and its browser patterns to each
// installed browser's policy file, keeping the file's other patterns. Needs root. Throws
// std::invalid_argument for refused text (nothing is written) and std::runtime_error on file errors (the
// files written before the error stay written; running the command again completes it).
TMachineSiteChange AllowMachineSite(const std::string& text);

// Takes the entry for text out of the machine's allow list and its patterns out of each installed browser's
// policy file (a pattern that another entry of the list still needs stays). Same errors as AllowMachineSite.
TMachineSiteChange RemoveMachineSite(const std::string& text);

// The lines of the machine's allow list; empty when it does not exist. Throws when it cannot be read.
std::vector<std::string> ReadMachineSiteList();

}  // namespace velm
