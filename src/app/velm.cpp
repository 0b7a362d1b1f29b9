// The agent's entry point: branding, help, the choice of desktop, the single-instance rule, start-up and the
// wait for the end (the tray's Quit, or a signal).
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "app/CommandLine.h"
#include "app/Doctor.h"
#include "app/HeadlessDesktop.h"
#include "app/SingleInstance.h"
#include "app/SiteCommands.h"
#include "app/main.h"
#include "certs/TrustStores.h"
#include "common/HarUtils.h"
#include "desktop/QtShell.h"
#include "runtime/EventLog.h"

namespace velm {
namespace {

// How the process waits once the agent runs, and how it lets the user read a last message.
struct Frontend {
  // Runs until the agent should stop and returns the exit code; the form still runs while it waits.
  std::function<int(TMainForm&)> waitForEnd;
  // Returns once the messages shown so far have been seen (the process is about to exit).
  std::function<void()> flushMessages = [] {};
};

int RunAgent(Desktop& desktop, const TCommandLine& cmd, const Frontend& frontend) {
  const std::string product = GetBranding().ProductName;
  try {
    // The instance lock lives as long as the process; -c runs beside a running instance.
    std::unique_ptr<TSingleInstance> instance;
    if (!cmd.ReinstallCertificates()) {
      instance = std::make_unique<TSingleInstance>(TSingleInstance::DefaultIdentity());
      if (!instance->TryRegister()) {
        if (cmd.Quiet()) {
          desktop.ShowInformation(product, "Another instance of " + product + " is already running.");
          frontend.flushMessages();
        }
        return 200;
      }
    }

    TMainForm form(desktop, cmd);
    if (!form.FormCreate()) {
      frontend.flushMessages();
      return 0;
    }
    const int code = frontend.waitForEnd(form);
    form.Stop();
    return code;
  } catch (const std::exception& e) {
    desktop.ShowError(product, e.what());
    frontend.flushMessages();
    return 1;
  }
}

// Whether a display named by the environment can be reached. Qt aborts the process when it cannot open the
// display, so a stale DISPLAY (an ssh session without forwarding, a stopped X server) gives the headless
// desktop instead. Only local displays are checked; a display on another host is taken as reachable.
bool DisplayAvailable() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wayland || !*wayland)) return false;
  // A platform chosen explicitly (offscreen in tests and benchmarks) is Qt's business.
  if (const char* platform = std::getenv("QT_QPA_PLATFORM"); platform && *platform) return true;
  if (wayland && *wayland) {
    std::filesystem::path socket = wayland;
    if (socket.is_relative()) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      socket = std::filesystem::path(runtime ? runtime : "") / wayland;
    }
    std::error_code ec;
    if (std::filesystem::exists(socket, ec)) return true;
  }
  if (!x || !*x) return false;
  const std::string display = x;
  if (display[0] != ':') return true;
  const std::string number = display.substr(1, display.find('.') - 1);
  std::error_code ec;
  return std::filesystem::exists("/tmp/.X11-unix/X" + number, ec);
}

}  // namespace
}  // namespace velm

int main(int argc, char** argv) {
  using namespace velm;
  ResolveBranding();
  const TCommandLine cmd = TCommandLine::FromArgv(argc, argv, std::cin);
  if (cmd.Help()) {
    std::cout << TCommandLine::HelpText();
    return 0;
  }
  // Administration modes: no single-instance test, they run beside a running agent.
  try {
    if (const std::optional<int> code = RunSiteCommands(cmd, std::cout, std::cerr)) return *code;
    if (cmd.Doctor()) return RunDoctorCommand(cmd, std::cout);
    if (cmd.RemoveFirefoxPolicy()) {
      RemoveCAFromFirefoxPolicy(TTrustStoreLocations::FromEnvironment());
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  // Every thread inherits this mask, so that SIGTERM and SIGINT reach only the sigwait below. SIGUSR1 only
  // wakes the signal thread of the desktop shell when the process ends by other means.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (cmd.Headless() || !DisplayAvailable()) {
    HeadlessDesktop desktop;
    Frontend frontend;
    frontend.waitForEnd = [&](TMainForm&) {
      int signal = 0;
      do sigwait(&stopSignals, &signal);
      while (signal == SIGUSR1);
      return 0;
    };
    return RunAgent(desktop, cmd, frontend);
  }

  // The Qt event loop owns the main thread; a small thread turns the stop signals into a stop request, also
  // while a last message waits to be read.
  QtShell shell(argc, argv);
  std::thread signals([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    if (signal != SIGUSR1) shell.RequestStop();
  });
  Frontend frontend;
  frontend.flushMessages = [&] { shell.WaitForMessages(); };
  // The form that the settings window's watcher reset reaches; null once the agent no longer runs (a last
  // message box may keep the event loop, and with it the settings window, alive after the form is gone).
  // GUI thread only.
  TMainForm* runningForm = nullptr;
  frontend.waitForEnd = [&](TMainForm& form) {
    ShellHooks hooks;
    hooks.defaultPrintJobsWatcherThreads = [] { return TMainForm::AvailableProcessorCount(); };
    // The reset runs on the core's main loop, as the reset after a printer change does: it replaces the
    // watcher that dispatchers are handed there, and stopping the old one waits for its threads.
    hooks.resetPrintJobsWatcher = [&runningForm] {
      if (TMainForm* running = runningForm; running && running->Loop())
        running->Loop()->Post([running] { running->ResetPrintJobsWatcher(); });
    };
    runningForm = &form;
    struct Forget {
      TMainForm*& form;
      ~Forget() { form = nullptr; }
    } forget{runningForm};
    shell.StartTray(std::move(hooks));
    return shell.Run();
  };
  const int code = RunAgent(shell.GetDesktop(), cmd, frontend);
  // Wakes the signal thread when the end came from Quit or a finished mode rather than a signal.
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  return code;
}
