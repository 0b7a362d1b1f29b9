#include "app/HeadlessDesktop.h"

#include <iostream>
#include <mutex>

#include "runtime/EventLog.h"

namespace velm {
namespace {
// guards standard output and error so that lines of two threads never interleave
std::mutex g_consoleMutex;
}  // namespace

void HeadlessDesktop::ShowInformation(const std::string& title, const std::string& text) {
  {
    std::lock_guard lock(g_consoleMutex);
    std::cout << text << std::endl;
  }
  logger().Info(text);
}

void HeadlessDesktop::ShowError(const std::string& title, const std::string& text) {
  {
    std::lock_guard lock(g_consoleMutex);
    std::cerr << title << ": " << text << std::endl;
  }
  logger().Error(text);
}

void HeadlessDesktop::SetServerStatus(ServerStatus status, const std::string& text) {
  // Only the changes between waiting and running are worth a line; receiving flips for every upload.
  if (status == ServerStatus::Receiving) return;
  std::lock_guard lock(g_consoleMutex);
  if (static_cast<int>(status) == lastStatus_) return;
  lastStatus_ = static_cast<int>(status);
  std::cout << text << std::endl;
}

void HeadlessDesktop::AskSite(const std::string& site, std::function<void(SiteDecision)> done) {
  // Nobody can answer: the site is refused for this connection only, and nothing is remembered.
  // A page can reconnect at will: the entries are rate-limited by its site.
  logger().LogFromPage(LogKind::Warning, site,
                       "The site " + (site.empty() ? std::string("(unknown)") : site) +
                           " asked to connect and was refused: no user is present to allow it.");
  done(SiteDecision{SiteAnswer::Closed, false});
}

bool HeadlessDesktop::AskYesNo(const std::string& title, const std::string& text) {
  logger().Warning(text + " (answered no: no user is present)");
  return false;
}

}  // namespace velm
