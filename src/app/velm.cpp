// The agent's entry point: branding, help, the single-instance rule, start-up and the wait for a signal.
#include <csignal>
#include <exception>
#include <iostream>

#include "app/CommandLine.h"
#include "app/Doctor.h"
#include "app/HeadlessDesktop.h"
#include "app/SingleInstance.h"
#include "app/SiteCommands.h"
#include "app/main.h"
#include "common/HarUtils.h"
#include "runtime/EventLog.h"

int main(int argc, char** argv) {
  using namespace velm;
  ResolveBranding();
  const TCommandLine cmd = TCommandLine::FromArgv(argc, argv);
  if (cmd.Help()) {
    std::cout << TCommandLine::HelpText();
    return 0;
  }
  // Administration modes: no single-instance test, they run beside a running agent.
  try {
    if (const std::optional<int> code = RunSiteCommands(cmd, std::cout, std::cerr)) return *code;
    if (cmd.Doctor()) return RunDoctorCommand(cmd, std::cout);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }

  // Every thread inherits this mask, so that SIGTERM and SIGINT reach only the sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  HeadlessDesktop desktop;
  const std::string product = GetBranding().ProductName;
  try {
    // The instance lock lives as long as the process; -c runs beside a running instance.
    std::unique_ptr<TSingleInstance> instance;
    if (!cmd.ReinstallCertificates()) {
      instance = std::make_unique<TSingleInstance>(TSingleInstance::DefaultIdentity());
      if (!instance->TryRegister()) {
        if (cmd.Quiet())
          desktop.ShowInformation(product, "Another instance of " + product + " is already running.");
        return 200;
      }
    }

    TMainForm form(desktop, cmd);
    if (!form.FormCreate()) return 0;

    int signal = 0;
    sigwait(&stopSignals, &signal);
    form.Stop();
    return 0;
  } catch (const std::exception& e) {
    desktop.ShowError(product, e.what());
    return 1;
  }
}
