#include "jobs/PrintJobHandler.h"

#include <vector>

#include "common/HarUtils.h"
#include "jobs/ClientPrintJobParser.h"
#include "jobs/JobPrinting.h"
#include "jobs/JobRunner.h"
#include "printing/HarPrinters.h"
#include "printing/PrintJobsWatcher.h"
#include "protocol/DestinationCheck.h"
#include "runtime/Desktop.h"
#include "runtime/EventLog.h"

namespace velm {

TPrintJobHandler::TPrintJobHandler(SubscriberManager& manager, int code, std::string id)
    : TSubscriber(Create{}, manager, code, std::move(id)) {}

TPrintJobHandler::~TPrintJobHandler() = default;

void TPrintJobHandler::Start(TMessageData data) {
  auto* payload = std::get_if<TBinaryPayload>(&data);
  if (!payload) throw std::runtime_error("Invalid ClientPrintJob: The data indexes are not consistent");
  // The spool file is handed over, not copied: a job of any size costs no memory.
  const std::uint64_t offset = payload->Offset();
  auto file = std::make_shared<const SpoolFile>(std::move(payload->File()));
  THarFileStream stream(file, offset, file->Size());
  Watcher = Services->Get<PrintJobsWatcher>();
  if (auto manager = Manager.lock())
    Access = TJobNetworkAccess(manager->PageOrigin(), Services->Get<TDestinationCheck>());
  auto self = std::static_pointer_cast<TPrintJobHandler>(shared_from_this());
  const std::string refused =
      TJobRunner::Instance().Post(Origin(), Manager.lock().get(), [self, stream] { self->Run(stream); });
  if (!refused.empty()) throw std::runtime_error(refused);
}

void TPrintJobHandler::Run(const THarFileStream& payload) {
  try {
    Parser = std::make_unique<TClientPrintJobParser>(payload);
    Parser->SetNetworkAccess(Access);
  } catch (const std::exception& e) {
    ReportError(e.what(), 2);
    Finish();
    return;
  }
  SendResult({{"result", "Parsing OK. Starting printing"}}, false);
  // The job's own device: settings an earlier job left on a device never reach this one.
  std::unique_ptr<TPrinter> device;
  for (const auto& file : Parser->Files()) {
    CurrentFile = file.get();
    try {
      if (!device) device = NewPrinterDevice(Parser->Printer().QueueName());
      PrintJobFile(
          *Parser, *file, *device, GetOwner(), [this](const std::string& text) { return Decrypt(text); },
          [this](const std::vector<std::uint32_t>& jobIds) {
            for (std::uint32_t id : jobIds) FollowJob(id);
          });
    } catch (const std::exception& e) {
      const std::string text = std::string("Job cancelled: ") + e.what();
      std::vector<std::uint32_t> watched;
      {
        std::lock_guard lock(Lock);
        Ended = true;
        for (const auto& entry : Jobs) watched.push_back(entry.first);
        Jobs.clear();
      }
      for (std::uint32_t id : watched) Watcher->UnwatchJob(id);
      // Gone before the page hears that the job has ended. Once Ended is set nothing else sends.
      Parser->RemoveJobFolder();
      SendResult({{"file", file->FileName}, {"id", -1}, {"description", text}}, false);
      // The error before the end marker: sent after it, the page would never see it.
      ReportError(text, 2);
      Finish();
      return;
    }
  }
  CurrentFile = nullptr;
  {
    std::lock_guard lock(Lock);
    FilesDone = true;
  }
  EndIfDone();
}

void TPrintJobHandler::FollowJob(std::uint32_t jobId) {
  if (jobId == 0) {
    SendResult({{"file", CurrentFile ? CurrentFile->FileName : std::string()},
                {"id", -1},
                {"description", "Print job of this file could not be watched"}},
               false);
    return;
  }
  if (!Watcher) {
    // The agent's watcher could not be made: the job prints, and the request ends once its files are sent.
    logger().Warning("The print jobs watcher is not running: the states of print job " +
                     std::to_string(jobId) + " are not reported.");
    return;
  }
  {
    std::lock_guard lock(Lock);
    Jobs[jobId] = CurrentFile ? CurrentFile->FileName : std::string();
  }
  // The watch keeps the handler alive until the job has ended, even after the page has gone.
  auto self = std::static_pointer_cast<TPrintJobHandler>(shared_from_this());
  Watcher->WatchJob(jobId, [self, jobId](const TPrintJobStatus& status, bool last) {
    self->OnStatus(jobId, status, last);
  });
}

void TPrintJobHandler::OnStatus(std::uint32_t jobId, const TPrintJobStatus& status, bool last) {
  {
    std::lock_guard lock(Lock);
    const auto job = Jobs.find(jobId);
    if (Ended || job == Jobs.end()) return;
    SendResult(status.ToJSON(), false);
    if (!last) return;
    const std::string& file = job->second;
    if (status.CanceledByUser) {
      if (!Cancellation)
        Cancellation.emplace(file, "Job cancelled: print job " + std::to_string(jobId) + " of " + file +
                                       " was cancelled by its user on the print server");
    } else if (!status.FailureReason.empty()) {
      const std::string printer = status.Printer.HasValue() ? status.Printer.Value() : std::string();
      Failures.push_back("Could not print " + file + (printer.empty() ? "" : " on " + printer) + ": " +
                         status.FailureReason);
      logger().Warning("Print job " + std::to_string(jobId) + ": " + Failures.back());
    }
    Jobs.erase(job);
  }
  EndIfDone();
}

void TPrintJobHandler::EndIfDone() {
  std::vector<std::string> failures;
  std::optional<std::pair<std::string, std::string>> cancellation;
  {
    std::lock_guard lock(Lock);
    if (Ended || !FilesDone || !Jobs.empty()) return;
    Ended = true;
    failures = Failures;
    cancellation = Cancellation;
  }
  // Every file has been read by now and the print server has its own copies; the folder is gone before
  // the page hears that the job has ended. Once Ended is set nothing else sends.
  Parser->RemoveJobFolder();
  if (failures.empty() && !cancellation) {
    SendResult({{"result", "ClientPrintJob done"}}, true);
    return;
  }
  // A job the printer did not print is no success: the request ends with an error naming each such file.
  std::string text;
  for (const std::string& failure : failures) text += (text.empty() ? "" : "; ") + failure;
  if (text.empty()) {
    text = cancellation->second;
    SendResult({{"file", cancellation->first}, {"id", -1}, {"description", text}}, false);
  }
  ReportError(text, 2);
  Finish();
}

}  // namespace velm
