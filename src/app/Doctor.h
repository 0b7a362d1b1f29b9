// The health check (velm --doctor): what a user needs to know when a page cannot reach the agent or a
// printer, as one table or as JSON. It only looks: nothing is created, renewed, installed or started.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace velm {

// Failed is kept for what a page needs (the agent on its port, a valid CA and server certificate, the
// user's browser stores trusting the CA, a reachable print server); everything else can at worst warn.
enum class CheckStatus { Ok, Info, Warning, Failed };

struct TDoctorCheck {
  std::string area;  // "port", "certificate", "trust store", "printing", "scanning", "serial", ...
  std::string item;  // what was looked at: a port number, a file, a device, a queue server
  CheckStatus status = CheckStatus::Ok;
  std::string detail;  // the finding, with the remedy when something is wrong
};

struct TDoctorReport {
  std::vector<TDoctorCheck> checks;
  // No check failed.
  bool Healthy() const;
  // One line per check under a heading: status, area, item, detail.
  std::string Table() const;
  // {"healthy":true,"checks":[{"area":...,"item":...,"status":"ok|info|warning|failed","detail":...}]}
  std::string Json() const;
};

// Runs every check for the current user and environment. Calling thread; blocks on the helper programs
// (certutil, scanimage: each killed after a time-out) and on the print server.
TDoctorReport RunDoctor();

// --doctor [--json]: prints the report (a table, or JSON with --json) and returns the exit code: 0 when
// healthy, 1 otherwise.
int RunDoctorCommand(const TCommandLine& cmd, std::ostream& out);

}  // namespace velm
