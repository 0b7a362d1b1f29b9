/*
 * Runs the health checks one after another, collects their findings as rows of one report, and
 * prints it as a table or JSON. The check functions append to the report's shared vector, so the
 * rows appear in the order of the calls in RunDoctor. Healthy reduces the rows to one answer,
 * which both output forms and the exit code use.
 */
#include "app/Doctor.h"

#include <functional>
#include <nlohmann/json.hpp>
#include <ostream>

#include "app/DoctorChecks.h"
#include "common/HarUtils.h"

namespace velm {
namespace {

// The lower-case words are the ones JSON carries; Table replaces the failed one with capitals.
const char* StatusText(CheckStatus status) {
  switch (status) {
    case CheckStatus::Ok:
      return "ok";
    case CheckStatus::Info:
      return "info";
    case CheckStatus::Warning:
      return "warning";
    case CheckStatus::Failed:
      return "failed";
  }
  return "failed";
}

// Text that fills or exceeds the width still gets one space, so it never runs into the next
// column. Widths count bytes, not characters.
std::string Padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

}  // namespace

// Warnings do not count against health, and a report without rows is healthy.
bool TDoctorReport::Healthy() const {
  for (const TDoctorCheck& check : checks)
    if (check.status == CheckStatus::Failed) return false;
  return true;
}

std::string TDoctorReport::Table() const {
  // Starts at the length of the headings AREA and ITEM, so the columns fit them even when there
  // are no rows.
  std::size_t areaWidth = 4, itemWidth = 4;
  for (const TDoctorCheck& check : checks) {
    areaWidth = std::max(areaWidth, check.area.size());
    itemWidth = std::max(itemWidth, check.item.size());
  }
  itemWidth = std::min<std::size_t>(itemWidth, 48);  // long paths push only their own line's detail
  std::string text =
      GetBranding().ProductName + " " + GetVersion() + " health check for " + GetCurrentUserName() + "\n";
  text += Padded("STATUS", 9) + Padded("AREA", areaWidth + 2) + Padded("ITEM", itemWidth + 2) + "DETAIL\n";
  for (const TDoctorCheck& check : checks) {
    std::string status = StatusText(check.status);
    if (check.status == CheckStatus::Failed) status = "FAILED";
    text += Padded(status, 9) + Padded(check.area, areaWidth + 2) + Padded(check.item, itemWidth + 2) +
            check.detail + "\n";
  }
  text += Healthy() ? "Everything a web page needs works.\n"
                    : "Something a web page needs does not work: see the FAILED lines.\n";
  return text;
}

std::string TDoctorReport::Json() const {
  // Made an array explicitly, so that a report without checks is written as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const TDoctorCheck& check : checks)
    list.push_back({{"area", check.area},
                    {"item", check.item},
                    {"status", StatusText(check.status)},
                    {"detail", check.detail}});
  // Paths and program output may hold bytes that are not UTF-8; they are replaced, never an error.
  return nlohmann::json{{"healthy", Healthy()}, {"checks", list}}.dump(
      2, ' ', false, nlohmann::json::error_handler_t::replace);
}

TDoctorReport RunDoctor() {
  TDoctorReport report;
  // A check that throws (a process or device vanishing while it is looked at) costs its own row only; what
  // a page needs and could not be checked does not count as working.
  auto run = [&](const char* area, bool needed, const std::function<void()>& check) {
    // Rows that a check added before it threw stay in the report, and the next check still runs.
    try {
      check();
    } catch (const std::exception& e) {
      report.checks.push_back({area, "check", needed ? CheckStatus::Failed : CheckStatus::Warning,
                               std::string("could not be checked: ") + e.what()});
    }
  };
  run("port", true, [&] { doctor::CheckPort(report.checks); });
  // Declared outside the lambdas because the trust store check needs what the certificate check
  // returns, which fixes their order. If the certificate check throws, ca keeps its default state
  // and the trust stores are still checked with it.
  TCertificateStore ca;
  run("certificate", true, [&] { ca = doctor::CheckCertificates(report.checks); });
  run("trust store", true, [&] { doctor::CheckTrustStores(ca, report.checks); });
  run("printing", true, [&] { doctor::CheckPrintServer(report.checks); });
  // From here on a check that throws gives a warning, which leaves the exit code at 0.
  run("fonts", false, [&] { doctor::CheckFonts(report.checks); });
  run("scanning", false, [&] { doctor::CheckScanners(report.checks); });
  run("serial", false, [&] { doctor::CheckSerialDevices(report.checks); });
  run("secrets", false, [&] { doctor::CheckSecretService(report.checks); });
  run("autostart", false, [&] { doctor::CheckAutostart(report.checks); });
  run("browser policy", false, [&] { doctor::CheckBrowserPolicies(report.checks); });
  return report;
}

int RunDoctorCommand(const TCommandLine& cmd, std::ostream& out) {
  const TDoctorReport report = RunDoctor();
  // The JSON text has no line end of its own; the table already ends with one.
  out << (cmd.Json() ? report.Json() + "\n" : report.Table());
  return report.Healthy() ? 0 : 1;
}

}  // namespace velm
