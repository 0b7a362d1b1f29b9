// TDefaultPrinterWatcher: notices a change of the user's default printer (the user's setting, else the print
// server's default) by asking for it every second on a thread of its own; the print server reports no
// event for it. Two changes within one second may be seen as one.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velm {

class TDefaultPrinterWatcher {
 public:
  // onChanged: called on the watcher's thread with the new default printer's name ("" when none).
  explicit TDefaultPrinterWatcher(std::function<void(const std::string&)> onChanged);
  // Stops the thread (waits for a running question, at most one print server round trip).
  ~TDefaultPrinterWatcher();

  // Reads the current default (the value later ones are compared with) and starts the thread. Call once.
  void Start();
  bool Running() const;

 private:
  void Run(std::string last);

  const std::function<void(const std::string&)> onChanged_;
  // lock_ guards stopping_ and running_; wake_ ends the wait between questions at once when stopping.
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;  // joined by the destructor
};

}  // namespace velm
