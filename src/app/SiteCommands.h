// The site list options of the command line: --allow-site=URL, --block-site=URL and --list-sites. They
// change or print the lists of the current user and end the process; a running agent reads the lists for
// every connection, so it uses a new entry at the next connection without a restart. With --system (as
// root) --allow-site and --block-site change the machine's allow list and the Chromium-family browsers'
// policy instead.
#pragma once

#include <iosfwd>
#include <optional>

#include "app/CommandLine.h"

namespace velm {

// Runs the site list options present on the command line (adding before listing, so --list-sites shows
// the new entry). Returns nullopt when none is present, else the exit code: 0 when every option worked,
// 1 when a site was refused or a list could not be written (the reason goes to err). Calling thread;
// blocks on file I/O and on the site list lock.
std::optional<int> RunSiteCommands(const TCommandLine& cmd, std::ostream& out, std::ostream& err);

}  // namespace velm
