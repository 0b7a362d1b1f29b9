#include "app/main.h"

#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

#include "app/HandlerTable.h"
#include "certs/CertificateAuthority.h"
#include "certs/Elevation.h"
#include "certs/TrustStores.h"
#include "common/HarUtils.h"
#include "config/ConfigManager.h"
#include "devices/DeviceIo.h"
#include "devices/ScannersWatcher.h"
#include "devices/sane/SaneScanners.h"
#include "documents/WorkerIconRenderer.h"
#include "jobs/JobFolder.h"
#include "printers/PrintJobsWatcher.h"
#include "printers/PrintersWatcher.h"
#include "printing/cups/CupsPrinters.h"
#include "protocol/Services.h"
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

  // The elevated "-c" works with the settings of the user who asked for it (pkexec cleared the environment).
  if (cmd_.ReinstallCertificates()) AdoptElevatingUser(cmd_.Value("for-uid"), cmd_.Value("data-dir"));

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

  // The first run (also the first after an upgrade from a version with one CA for every user): the
  // installation creates the user's own vault and puts its CA into the user's browser databases, taking the
  // earlier CA out of them.
  if (std::error_code ec; !std::filesystem::exists(GetVaultFilePath(), ec) ||
                          !std::filesystem::exists(GetCACertificateCopyPath(), ec))
    InstallCertificates();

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

  // The platform's printers: every print path and printer question goes through the CUPS device. Printer
  // icons (images from printers on the network) are decoded in the render worker.
  InstallCupsPrinters();
  SetIconRenderer(std::make_shared<TWorkerIconRenderer>());
  // The document kinds print in the render worker (velm-render); raw data and generic files, which the
  // agent sends as they are, are the job floor's own.
  // The job folders of an agent of this user that was killed: no running agent holds them any more.
  if (const int stale = RemoveStaleJobFolders(); stale > 0)
    logger().Info("Removed " + std::to_string(stale) + " job folders left behind by an earlier run.");
  mainLoop_ = std::make_unique<MainLoop>();

  Listener = std::make_unique<THTTPSServerListeningThread>(port_);
  // The watchers exist from here on (dispatchers receive them); they start once the listener runs.
  PrintJobsWatcher_ = std::make_shared<TPrintJobsWatcher>(printJobsWatcherThreads_);
  PrintersWatcher_ = std::make_shared<TPrintersWatcher>();
  // Device sessions run on an I/O context of their own (TDeviceIo, one thread), apart from the server's.
  // Scanning goes through SANE, started on the first scanner request; when SANE cannot start,
  // "scanner_list" answers an empty list and scan jobs say that no scanner can be reached.
  deviceIo_ = std::make_shared<TDeviceIo>();
  destinationCheck_ = SiteListDestinationCheck();
  scannersWatcher_ = std::make_shared<TScannersWatcher>(std::make_unique<TSaneScanners>(TSaneScanners::InstalledWorker()));
  PublishServices();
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
    // Spooling of pages' binary messages keeps this much of the disk free (MiB; 0 turns the floor off, a
    // negative value means the default).
    const std::int32_t keepFreeMB =
        TConfigManager::ReadInteger("MinFreeDiskSpaceMB", static_cast<std::int32_t>(kDefaultSpoolKeepFree >> 20));
    if (keepFreeMB >= 0) server.SpoolKeepFree = std::uint64_t(keepFreeMB) << 20;
    server.OnAccept = MakeAcceptHandler(
        desktop_, *mainLoop_, Listener->Instances(), [this](std::shared_ptr<Connection> connection) {
          auto manager =
              CreateSubscriberManager(std::move(connection), &desktop_, CAStorage, AgentMessageTypes());
          manager->SetServices(CurrentServices());
          return manager;
        });
    Listener->Configure(std::move(server));
    Listener->Start();
  }
  // The watchers start. A print server that cannot be reached now is tried again by each watcher.
  PrintJobsWatcher_->Start();
  if (!PrintersWatcher_->Start())
    logger().Warning("Printer watcher is not running. Can't update printer changes");
  // A printer created or deleted: a new print jobs watcher takes over (on the main loop, never on the
  // watcher's thread that reports the change).
  printerResetSubscription_ =
      PrintersWatcher_->Subscribe(TPrintersWatcher::kCreationMask | TPrintersWatcher::kDeletionMask,
                                  [this](std::uint32_t, const TExtendedInfoPrinter&, bool) {
                                    mainLoop_->Post([this] { ResetPrintJobsWatcher(); });
                                  });
  return true;
}

void TMainForm::PublishServices() {
  auto services = std::make_shared<TServices>();
  services->Add<PrintJobsWatcher>(PrintJobsWatcher_);
  services->Add<TPrintersWatcher>(PrintersWatcher_);
  services->Add(deviceIo_);
  services->Add(destinationCheck_);
  services->Add(scannersWatcher_);
  std::lock_guard<std::mutex> hold(servicesLock_);
  services_ = std::move(services);
}

std::shared_ptr<const TServices> TMainForm::CurrentServices() const {
  std::lock_guard<std::mutex> hold(servicesLock_);
  return services_ ? services_ : std::make_shared<const TServices>();
}

void TMainForm::ResetPrintJobsWatcher() {
  int threads = printJobsWatcherThreads_;
  try {
    threads = ReadPrintJobsWatcherMaxThreads();
  } catch (const std::exception& e) {
    logger().Error(e.what());
    return;
  }
  auto next = std::make_shared<TPrintJobsWatcher>(threads);
  next->Start();
  if (PrintJobsWatcher_) PrintJobsWatcher_->HandOver(next);
  PrintJobsWatcher_ = next;
  PublishServices();
  printJobsWatcherThreads_ = threads;
  logger().Info("Print Jobs Watcher reset succeeded.");
}

void TMainForm::Stop() {
  // No reset is asked for once stopping.
  printerResetSubscription_.reset();
  // The connections end before the main loop goes, so their dispatchers are released on it.
  if (Listener) Listener->Terminate();
  if (mainLoop_) mainLoop_->Stop();
}

}  // namespace velm
