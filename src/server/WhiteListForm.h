// Site approval: the allow and block lists of the user data directory, the matching of a page's origin
// against them, and the question to the user for an unknown site (asked through the Desktop port, whose
// window offers Allow, Block and "Don't ask again for this site").
//
// List files: "allow_list" and "block_list", one site pattern per line, CR LF line ends, compared without
// regard to ASCII letter case. Patterns: host, host:port, host:*, *.domain, *.domain:port, *.domain:*.
// The files are read again for every decision, so edits apply to the next connection.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velm {

class Desktop;
class MainLoop;

// Decision codes of CheckSite.
enum class SiteCheck { Unknown = 0, Allowed = 1, Blocked = 2 };

// The site of an origin: its host, then ":" and the port when the origin names one; empty when the origin
// has no host ("null", or a text that is not an origin). Letter case is kept.
std::string SiteOfOrigin(const std::string& origin);

// The candidates tried against the lists, most specific first: the site, host:*, then the wildcards of the
// site's domains (*.rest of site), then those of the host's domains with ":*". All lower case. None for
// an origin without a host ("null").
std::vector<std::string> SiteCandidates(const std::string& origin);

// The list files in the user data directory.
std::filesystem::path AllowListPath();
std::filesystem::path BlockListPath();
// The machine's allow list, beside the machine setting file: sites that an administrator approved for every
// user of the machine (kiosks, managed fleets). Same format; only root writes it.
std::filesystem::path MachineAllowListPath();

// Copies the older "white_list" / "black_list" to the current names when those do not exist yet, and
// creates both lists empty when still missing. Throws std::runtime_error on file errors.
void MigrateSiteLists();

// For each candidate in order: allow list first, then block list; blank lines are ignored and an origin
// without a host is always Unknown. The user's lists decide first (a site the user blocked stays blocked for
// that user); a site they leave unknown is allowed when the machine's allow list (missing: empty) holds one
// of its candidates. Runs MigrateSiteLists first. Throws std::runtime_error on file errors.
SiteCheck CheckSite(const std::string& origin);

// Appends site (already lower case) as a new line of the allow list or the block list. Throws on file errors.
void RememberSite(const std::string& site, bool allowed);

// Asks the user whether origin may connect. Asynchronous: the question goes to the desktop; the answer is
// handled on the main loop, where a remembered answer is appended to its list and done(allowed) is called
// exactly once. An empty site is asked as an unknown website and never remembered. Closing the question
// counts as Block. A list that cannot be written refuses the connection (the error is logged).
void AskSite(Desktop& desktop, MainLoop& loop, const std::string& origin, std::function<void(bool)> done);

}  // namespace velm
