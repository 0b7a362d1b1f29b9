// Carries one client print job from its binary message to the last reply: parses it, prints its files on
// the job runner, follows the print server jobs they make until each has ended, then reports
// "ClientPrintJob done" and removes the job folder.
//
// Replies, in order: {"result": "Parsing OK. Starting printing"}; per document whose job id is unknown
// {"file", "id": -1, "description": "Print job of this file could not be watched"}; the status object of
// each change of a watched job; {"result": "ClientPrintJob done"} once every file has been printed and
// every watched job has completed, then the end marker. A file that fails ends the job with
// {"file", "id": -1, "description": "Job cancelled: <reason>"}, the same text as an error, and the end
// marker; files printed before stay printed. A parse failure is answered with its error and the end marker.
// A watched job that the print server or the printer aborts or cancels (its last status carries ERROR)
// turns the completion into the error "Could not print <file> on <printer>: <the printer's reason>"; one
// that its user cancelled on the print server into the cancellation object and error above. Either is
// sent once every file has been printed and every watched job has ended, and the files after it still
// print (the failure is only known once the print server has tried).
//
// Threads: Start on the main loop hands the job to the page's lane of the job runner (TJobRunner) and
// returns; printing and the duplex prompt run there. Status reports come on the job state source's thread. The job keeps
// printing when its page disconnects (the runner and the watch hold the handler); its replies are dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jobs/JobPrinting.h"
#include "jobs/NetworkAccess.h"
#include "protocol/Subscriber.h"

namespace velm {

class TClientPrintJobParser;
class TJobFileInfo;
class PrintJobsWatcher;
class THarFileStream;
class TPrintJobStatus;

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
  void FollowJob(std::uint32_t jobId);
  // State source's thread.
  void OnStatus(std::uint32_t jobId, const TPrintJobStatus& status, bool last);
  // Sends the completion and removes the folder when every file is printed and every watched job ended.
  void EndIfDone();

  std::unique_ptr<TClientPrintJobParser> Parser;
  // The page's origin and the allow list, for the job's network connections: set in Start (main loop)
  // before the job runner reads it.
  TJobNetworkAccess Access;
  std::shared_ptr<PrintJobsWatcher> Watcher;
  // The file being printed (job runner only).
  TJobFileInfo* CurrentFile = nullptr;

  // Guards Jobs, Failures, Cancellation, FilesDone and Ended; sends that must stay in order with the end
  // happen under it. Never held while calling into the state source.
  std::mutex Lock;
  // The watched jobs that have not ended, with the name of the file each prints.
  std::map<std::uint32_t, std::string> Jobs;
  // The ended jobs that did not print: the error text of each, in the order they ended.
  std::vector<std::string> Failures;
  // The first ended job that its user cancelled: the file's name and the description to send.
  std::optional<std::pair<std::string, std::string>> Cancellation;
  bool FilesDone = false;
  bool Ended = false;
};

}  // namespace velm
