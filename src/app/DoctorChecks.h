// The single checks of the health check, each appending its rows to the report. Every check catches its
// own errors and turns them into rows, so one broken piece never hides the others.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/Doctor.h"
#include "certs/CertificateStore.h"

namespace velm::doctor {

// A process listening on a TCP port (IPv4 or IPv6), from /proc/net/tcp{,6} and the processes' sockets.
struct TPortHolder {
  uid_t uid = 0;
  int pid = 0;          // 0 when the socket belongs to a process this user cannot look into
  std::string program;  // the executable's file name (or the command name); empty when unknown
};
std::vector<TPortHolder> FindPortHolders(std::uint16_t port);

void CheckPort(std::vector<TDoctorCheck>& out);
// Returns the CA of the vault (empty store when it cannot be read) for the checks that follow.
TCertificateStore CheckCertificates(std::vector<TDoctorCheck>& out);
void CheckTrustStores(const TCertificateStore& ca, std::vector<TDoctorCheck>& out);
void CheckPrintServer(std::vector<TDoctorCheck>& out);
// Whether installed fonts cover the common scripts (Latin, Greek, Cyrillic, Arabic, Hebrew, Chinese,
// Japanese, Korean); a warning names those that no font covers and the package that would.
void CheckFonts(std::vector<TDoctorCheck>& out);
void CheckScanners(std::vector<TDoctorCheck>& out);
void CheckSerialDevices(std::vector<TDoctorCheck>& out);
void CheckSecretService(std::vector<TDoctorCheck>& out);
void CheckAutostart(std::vector<TDoctorCheck>& out);
// One line per installed Chromium-family browser (DoctorBrowsers.cpp): does its managed policy let the
// approved sites reach the agent; a warning for each other policy file that sets the same policy; the
// decisions that the user's profiles recorded for approved sites.
void CheckBrowserPolicies(std::vector<TDoctorCheck>& out);

}  // namespace velm::doctor
