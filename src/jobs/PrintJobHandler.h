// Carries one client print job from its binary message to the last reply: parses it, prints its files on
// the job runner, follows the print server jobs they make until each has ended, then reports
// "ClientPrintJob done" and removes the job folder.
//
// Replies, in order: {"result": "Parsing OK. Starting printing"}; per document whose job id is unknown
// {"file", "id": -1, "description": "Print job of this file could not be watched"}; the status object of
// each change of a watched job; {"result": "ClientPrintJob done"} once every file has been printed and
// every watched job has ended, then the end marker. A file that fails ends the job with
// {"file", "id": -1, "description": "Job cancelled: <reason>"}, the same text as an error, and the end
// marker; files printed before stay printed. A parse failure is answered with its error and the end marker.
//
// Threads: Start on the main loop hands the job to the page's lane of the job runner (TJobRunner) and
// returns; printing and the duplex prompt run there. Status reports come on the job state source's thread. The job keeps
// printing when its page disconnects (the runner and the watch hold the handler); its replies are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "jobs/JobPrinting.h"
#include "jobs/NetworkAccess.h"
#include "protocol/Subscriber.h"

namespace velm {

class TClientPrintJobParser;
class TJobFileInfo;
class PrintJobsWatcher;
class THarFileStream;

class TPrintJobHandler : public TSubscriber {
 public:
  TPrintJobHandler(SubscriberManager& manager, int code, std::string id);
  ~TPrintJobHandler() override;
  void Start(TMessageData data) override;

  // The built-in text of the duplex prompt.
  static constexpr const char* kDuplexText = velm::kDuplexText;

 private:
  // Job runner.
  void Run(const THarFileStream& payload);
  void OnJobCreated(std::uint32_t jobId);
  // State source's thread.
  void OnStatus(std::uint32_t jobId, const json& status, bool last);
  // Sends the completion and removes the folder when every file is printed and every watched job ended.
  void EndIfDone();

  std::unique_ptr<TClientPrintJobParser> Parser;
  // The page's origin and the allow list, for the job's network connections: set in Start (main loop)
  // before the job runner reads it.
  TJobNetworkAccess Access;
  std::shared_ptr<PrintJobsWatcher> Watcher;
  // The file being printed (job runner only).
  TJobFileInfo* CurrentFile = nullptr;

  // Guards Jobs, FilesDone and Ended; sends that must stay in order with the end happen under it. Never
  // held while calling into the state source.
  std::mutex Lock;
  std::set<std::uint32_t> Jobs;
  bool FilesDone = false;
  bool Ended = false;
};

}  // namespace velm
