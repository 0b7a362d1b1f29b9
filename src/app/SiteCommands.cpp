#include "app/SiteCommands.h"

#include <ostream>
#include <stdexcept>

#include "server/SiteLists.h"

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

void Print(SiteList list, std::ostream& out) {
  out << (list == SiteList::Allow ? "Allowed" : "Blocked") << " sites (" << SiteListPath(list).string()
      << "):\n";
  bool any = false;
  for (const std::string& line : ReadSiteList(list)) {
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
  if (allow) ok = Add(SiteList::Allow, *allow, out, err) && ok;
  if (block) ok = Add(SiteList::Block, *block, out, err) && ok;
  if (cmd.ListSites()) {
    try {
      Print(SiteList::Allow, out);
      Print(SiteList::Block, out);
    } catch (const std::exception& e) {
      err << e.what() << "\n";
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

}  // namespace velm
