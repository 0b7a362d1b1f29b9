// The application object: start-up in a fixed order, the command-line modes that end at once, and the
// objects that live for the whole process. Headless: the desktop shell talks to it through Desktop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/CommandLine.h"
#include "certs/CertificateStore.h"
#include "runtime/Desktop.h"
#include "runtime/MainLoop.h"

namespace velm {

class THTTPSServerListeningThread;
class TDeviceIo;
class TDestinationCheck;
class TScannersWatcher;
class TPrintJobsWatcher;
class TPrintersWatcher;
class TServices;

class TMainForm {
 public:
  // Copies the default port into Port. desktop must outlive the form.
  TMainForm(Desktop& desktop, TCommandLine commandLine);
  ~TMainForm();

  // The creation sequence. Returns true when the agent now runs (servers started), false when a
  // command-line mode finished its work and the process should exit normally. Throws std::runtime_error
  // with the message for the user when start-up fails.
  bool FormCreate();
  // Stops everything that FormCreate started; called on SIGTERM / SIGINT. Idempotent.
  void Stop();

  std::uint16_t Port() const { return port_; }
  int PrintJobsWatcherThreads() const { return printJobsWatcherThreads_; }
  MainLoop* Loop() { return mainLoop_.get(); }
  Desktop& GetDesktop() { return desktop_; }
  // The CA with its private key, handed to every dispatcher (connection certificates are signed with its
  // first entry). Set by FormCreate on the ordinary start; read-only afterwards.
  std::shared_ptr<TCertificateStore> GetCAStorage() const { return CAStorage; }
  // The listener's store: first the fresh server certificate with its key, then any further certificates
  // that came with a supplied CA file. Set by FormCreate on the ordinary start; read-only afterwards.
  std::shared_ptr<TCertificateStore> GetServerStore() const { return ServerStore; }
  // The local server; null until the ordinary start created it.
  THTTPSServerListeningThread* GetListener() const { return Listener.get(); }
  // The services (watchers) that a dispatcher created now receives. Any thread.
  std::shared_ptr<const TServices> CurrentServices() const;
  // Replaces the print jobs watcher with a new one of PrintJobsWatcherMaxThreads workers (its watches move
  // over; dispatchers that hold the old one are passed on to the new one). Main loop. Logs the outcome.
  void ResetPrintJobsWatcher();

  // The thread count for the print jobs watcher: the setting PrintJobsWatcherMaxThreads, or when it is
  // empty the number of processors available to this process (at least 1). Throws when the setting is not
  // an integer.
  static int ReadPrintJobsWatcherMaxThreads();
  // The setting Port keeping its low 16 bits (70000 -> 4464, -1 -> 65535); def when absent or not an integer.
  static std::uint16_t ReadConfiguredPort(std::uint16_t def);
  // Processors in the lowest 32 bits of the affinity mask (the machine's count when unreadable), at least 1.
  static int AvailableProcessorCount();

 private:
  Desktop& desktop_;
  TCommandLine cmd_;
  std::uint16_t port_ = 0;
  int printJobsWatcherThreads_ = 1;
  std::unique_ptr<MainLoop> mainLoop_;
  // The watchers, started after the listener; they go before the main loop that their events post to.
  std::shared_ptr<TPrintJobsWatcher> PrintJobsWatcher_;
  std::shared_ptr<TPrintersWatcher> PrintersWatcher_;
  // The printer creation and deletion subscription that resets the print jobs watcher.
  std::shared_ptr<void> printerResetSubscription_;
  // The device feature's shared objects: the I/O context of serial and TCP sessions (one thread), the
  // check of TCP destinations against the site lists, and the scanners watcher (SANE). Declared before
  // the listener, so they outlive every session.
  std::shared_ptr<TDeviceIo> deviceIo_;
  std::shared_ptr<TDestinationCheck> destinationCheck_;
  std::shared_ptr<TScannersWatcher> scannersWatcher_;
  // servicesLock_ guards services_, the set handed to each new dispatcher (replaced on a watcher reset).
  mutable std::mutex servicesLock_;
  std::shared_ptr<const TServices> services_;
  // Builds the set from the members above and publishes it for the next dispatchers.
  void PublishServices();
  std::shared_ptr<TCertificateStore> CAStorage;
  std::shared_ptr<TCertificateStore> ServerStore;
  // Declared after the main loop: goes first, so no connection outlives the loop it posts to.
  std::unique_ptr<THTTPSServerListeningThread> Listener;
};

}  // namespace velm
