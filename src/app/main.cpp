#include "app/main.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

#include "app/HandlerTable.h"
#include "certs/CertificateAuthority.h"
#include "certs/TrustStores.h"
#include "common/HarUtils.h"
#include "config/ConfigManager.h"
#include "printing/cups/CupsPrinters.h"
#include "protocol/SubscriberManager.h"
#include "runtime/EventLog.h"
#include "server/ServerThread.h"

namespace velm {

TMainForm::TMainForm(Desktop& desktop, TCommandLine commandLine)
    : desktop_(desktop), cmd_(std::move(commandLine)), port_(GetBranding().DefaultPort) {}

TMainForm::~TMainForm() { Stop(); }

int TMainForm::AvailableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int count = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < 32; ++cpu)
      if (CPU_ISSET(cpu, &set)) ++count;
  } else {
    count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  }
  return count < 1 ? 1 : count;
}

std::uint16_t TMainForm::ReadConfiguredPort(std::uint16_t def) {
  return static_cast<std::uint16_t>(TConfigManager::ReadInteger("Port", def));
}

int TMainForm::ReadPrintJobsWatcherMaxThreads() {
  const std::string text = Trim(TConfigManager::ReadString("PrintJobsWatcherMaxThreads"));
  if (text.empty()) return AvailableProcessorCount();
  int value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size())
    throw std::runtime_error("The setting PrintJobsWatcherMaxThreads is not a valid integer: '" + text + "'");
  return value;
}

bool TMainForm::FormCreate() {
  const Branding& brand = GetBranding();

  // The store creates the per-user data directory; a broken file stops start-up here with its name.
  TConfigManager::Open();

  if (cmd_.Version()) {
    desktop_.ShowInformation(brand.ProductName, GetVersion());
    return false;
  }
  if (cmd_.ReinstallCertificates()) {
    InstallCertificates();
    return false;
  }

  if (cmd_.Debug()) logger().Activate();

  // The first run: the installation creates the vault and puts the new CA into the trust stores.
  if (std::error_code ec; !std::filesystem::exists(GetVaultFilePath(), ec)) InstallCertificates();

  const std::vector<std::string> changes = ApplyConfigurationOptions(cmd_);
  if (!changes.empty()) {
    if (cmd_.Verbose()) {
      std::string text = "Configurations updated: \r\n\r\n";
      for (const std::string& line : changes) text += line + "\r\n";
      desktop_.ShowInformation(brand.ProductName, text);
    }
    return false;
  }

  // The ordinary start. The port keeps 16 bits of the configured value (70000 -> 4464, -1 -> 65535).
  port_ = ReadConfiguredPort(port_);
  printJobsWatcherThreads_ = ReadPrintJobsWatcherMaxThreads();

  // The platform's printers: every print path and printer question goes through the CUPS device.
  InstallCupsPrinters();
  mainLoop_ = std::make_unique<MainLoop>();

  Listener = std::make_unique<THTTPSServerListeningThread>(port_);
  // [print jobs watcher, printers watcher] create both here with printJobsWatcherThreads_.
  // The CA is loaded twice: one store stays whole for the dispatchers (they sign connection certificates
  // with it), the other loses the CA for the server certificate and becomes the listener's.
  {
    auto serverStore = std::make_shared<TCertificateStore>(LoadCertificateAuthority());
    CAStorage = std::make_shared<TCertificateStore>(LoadCertificateAuthority());
    TCertificateEntry server = GenerateServerCertificate(serverStore->First());
    auto& entries = serverStore->Entries();
    entries.erase(entries.begin());
    entries.insert(entries.begin(), std::move(server));
    ServerStore = std::move(serverStore);
  }
  // The listener: the standard acceptance handler (information paths, site lists, the question through the
  // desktop) gives every kept connection its own dispatcher.
  {
    TListenerSettings server;
    server.ServerCertificates = ServerStore;
    server.TrustedAuthorities = CAStorage;
    server.desktop = &desktop_;
    server.loop = mainLoop_.get();
    // Loopback unless the configuration names another address ("0.0.0.0": every IPv4 interface).
    server.ListenAddress = TConfigManager::ReadString("ListenAddress");
    server.OnAccept = MakeAcceptHandler(
        desktop_, *mainLoop_, Listener->Instances(), [this](std::shared_ptr<Connection> connection) {
          // [watchers] hand the dispatcher the current watchers here.
          return CreateSubscriberManager(std::move(connection), &desktop_, CAStorage, AgentMessageTypes());
        });
    Listener->Configure(std::move(server));
    Listener->Start();
  }
  // [watchers] start the watchers, create the scanners watcher, subscribe to printer changes.
  return true;
}

void TMainForm::Stop() {
  // The connections end before the main loop goes, so their dispatchers are released on it.
  if (Listener) Listener->Terminate();
  if (mainLoop_) mainLoop_->Stop();
}

}  // namespace velm
