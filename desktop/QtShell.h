// The Qt desktop shell as the application sees it: no Qt type appears here, so src/app stays free of Qt
// headers. One object per process, created and used on the main thread, which runs the Qt event loop.
#pragma once

#include <functional>
#include <memory>

#include "runtime/Desktop.h"

namespace velm {

class QtDesktop;

// What the shell asks of the application behind it.
struct ShellHooks {
  // Restarts the print jobs watcher with the thread count now configured (settings window); may be empty
  // while the agent has no watcher. Runs on the GUI thread.
  std::function<void()> resetPrintJobsWatcher;
  // The thread count shown when PrintJobsWatcherMaxThreads is empty.
  std::function<int()> defaultPrintJobsWatcherThreads;
};

class QtShell {
 public:
  // Creates the QApplication (argc/argv must outlive the shell, as Qt requires) and the Qt desktop.
  // Main thread; aborts as Qt does when the display cannot be opened.
  QtShell(int& argc, char** argv);
  ~QtShell();  // main thread; questions still open are answered "closed"
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

  // The Desktop port; any thread.
  Desktop& GetDesktop();

  // Menu initialisation of the running agent: shows the tray. Main thread.
  void StartTray(ShellHooks hooks);
  // Runs the event loop until Quit (returns 200) or RequestStop (returns 0). Main thread. When it returns,
  // the shell asks no further questions: open and later ones are answered "closed" at once, so that the
  // caller may stop the core right after.
  int Run();
  // Ends Run with 0, and WaitForMessages, now or as soon as they start (SIGTERM, SIGINT). Any thread.
  void RequestStop();
  // Runs the event loop until every open message box has been closed (the message of a mode that ends the
  // process must be read first) or a stop is requested. Main thread.
  void WaitForMessages();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velm
