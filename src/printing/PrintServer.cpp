/*
 * Holds the one installed print server in a function-local static.
 */
#include "printing/PrintServer.h"

namespace velm {

namespace {
std::shared_ptr<PrintServer>& Installed() {
  static std::shared_ptr<PrintServer> server;
  return server;
}
}  // namespace

PrintServer& ThePrintServer() {
  if (!Installed()) throw EPrinter("No print server is installed.");
  // The reference shares no ownership: it must not outlive the installation.
  return *Installed();
}

void SetPrintServer(std::shared_ptr<PrintServer> server) { Installed() = std::move(server); }

}  // namespace velm
