// The agent's entry point: branding, help, the choice of desktop, the single-instance rule, start-up and the
// wait for the end (the tray's Quit, or a signal).
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "app/CommandLine.h"
#include "app/HeadlessDesktop.h"
#include "app/SingleInstance.h"
#include "app/main.h"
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

bool DisplayAvailable() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

}  // namespace
}  // namespace velm

int main(int argc, char** argv) {
  using namespace velm;
  ResolveBranding();
  const TCommandLine cmd = TCommandLine::FromArgv(argc, argv);
  if (cmd.Help()) {
    std::cout << TCommandLine::HelpText();
    return 0;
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
  frontend.waitForEnd = [&](TMainForm&) {
    ShellHooks hooks;
    hooks.defaultPrintJobsWatcherThreads = [] { return TMainForm::AvailableProcessorCount(); };
    // [print jobs watcher] hooks.resetPrintJobsWatcher restarts it once the form owns one.
    shell.StartTray(std::move(hooks));
    return shell.Run();
  };
  const int code = RunAgent(shell.GetDesktop(), cmd, frontend);
  // Wakes the signal thread when the end came from Quit or a finished mode rather than a signal.
  pthread_kill(signals.native_handle(), SIGUSR1);
  signals.join();
  return code;
}
