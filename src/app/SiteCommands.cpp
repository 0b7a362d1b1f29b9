/*
 * Carries out the site options as edits of the user's or the machine's list and reports each
 * result as text. RunSiteCommands() picks the target by --system and calls a helper for each
 * option present. Add() and ChangeMachine() turn an exception into a message and false, so a
 * refused site does not stop the options after it. The results are merged into one exit code.
 */
#include "app/SiteCommands.h"

#include <unistd.h>

#include <ostream>
#include <stdexcept>

#include "server/SiteLists.h"
#include "server/WhiteListForm.h"

namespace velm {
namespace {

bool Add(SiteList list, const std::string& text, std::ostream& out, std::ostream& err) {
  const char* name = list == SiteList::Allow ? "allowed" : "blocked";
  try {
    const std::string entry = AddSite(list, text);
    out << "Added " << entry << " to the " << name << " sites (" << SiteListPath(list).string() << ").\n";
    return true;
  } catch (const std::exception& e) {
    err << "Nothing added to the " << name << " sites: " << e.what() << "\n";
    return false;
  }
}

bool ChangeMachine(bool allow, const std::string& text, std::ostream& out, std::ostream& err) {
  try {
    const TMachineSiteChange change = allow ? AllowMachineSite(text) : RemoveMachineSite(text);
    const std::string list = MachineAllowListPath().string();
    // listChanged picks both the verb and the preposition. Allowing a site already listed prints
    // "Kept ... in", removing an absent one "Found no ... in"; both count as success, so repeating
    // a command still exits with 0.
    if (allow)
      out << (change.listChanged ? "Added " : "Kept ") << change.entry << (change.listChanged ? " to" : " in")
          << " the machine's allowed sites (" << list << ").\n";
    else
      out << (change.listChanged ? "Removed " : "Found no ") << change.entry << (change.listChanged ? " from" : " in")
          << " the machine's allowed sites (" << list << ").\n";
    for (const std::filesystem::path& file : change.policyFiles)
      out << "Browser policy " << (allow ? "lets it reach the agent: " : "no longer names it: ") << file.string() << "\n";
    if (change.policyFiles.empty()) out << "No Chromium-family browser policy to change.\n";
    return true;
  } catch (const std::exception& e) {
    // The hint about --system is left out for root, where missing rights are not the likely cause.
    err << "The machine's allowed sites are not changed completely: " << e.what()
        << (geteuid() == 0 ? "\n" : " (--system needs root)\n");
    return false;
  }
}

void Print(SiteList list, std::ostream& out) {
  out << (list == SiteList::Allow ? "Allowed" : "Blocked") << " sites (" << SiteListPath(list).string()
      << "):\n";
  bool any = false;
  for (const std::string& line : ReadSiteList(list)) {
    // Lines of only spaces and tabs are not counted either, so a file of blank lines still prints
    // "(none)".
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    out << "  " << line << "\n";
    any = true;
  }
  if (!any) out << "  (none)\n";
}

}  // namespace

std::optional<int> RunSiteCommands(const TCommandLine& cmd, std::ostream& out, std::ostream& err) {
  const std::optional<std::string> allow = cmd.AllowSite();
  const std::optional<std::string> block = cmd.BlockSite();
  if (!allow && !block && !cmd.ListSites()) return std::nullopt;
  bool ok = true;
  if (cmd.System()) {
    // The call stands left of && so that it runs even when ok is already false; with ok first, a
    // failed --allow-site would skip --block-site.
    if (allow) ok = ChangeMachine(true, *allow, out, err) && ok;
    if (block) ok = ChangeMachine(false, *block, out, err) && ok;
  } else {
    if (allow) ok = Add(SiteList::Allow, *allow, out, err) && ok;
    if (block) ok = Add(SiteList::Block, *block, out, err) && ok;
  }
  // Listing ignores --system: the user's two lists and the machine's are printed either way. One
  // try covers all three, so a read error ends the listing but keeps what was already printed.
  if (cmd.ListSites()) {
    try {
      Print(SiteList::Allow, out);
      Print(SiteList::Block, out);
      out << "Allowed for every user of the machine (" << MachineAllowListPath().string() << "):\n";
      bool any = false;
      for (const std::string& line : ReadMachineSiteList()) {
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        out << "  " << line << "\n";
        any = true;
      }
      if (!any) out << "  (none)\n";
    } catch (const std::exception& e) {
      err << e.what() << "\n";
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace velm
