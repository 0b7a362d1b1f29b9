/*
 * Moves a job group's spool file out of its message on the main loop and queues the whole group as
 * a single job in the page's lane, where Run prints its members one after another. Start throws
 * when the payload is not binary or the runner refuses the job; once queued, failures are sent to
 * the page by Run instead.
 */
#include "jobs/PrintJobGroupHandler.h"

#include "common/HarUtils.h"
#include "jobs/ClientPrintJobGroupParser.h"
#include "jobs/JobPrinting.h"
#include "jobs/JobRunner.h"
#include "jobs/PrintJobHandler.h"
#include "printing/HarPrinters.h"
#include "protocol/DestinationCheck.h"
#include "runtime/Desktop.h"
#include "runtime/EventLog.h"

namespace velm {

TPrintJobGroupHandler::TPrintJobGroupHandler(SubscriberManager& manager, int code, std::string id)
    : TSubscriber(Create{}, manager, code, std::move(id)) {}

void TPrintJobGroupHandler::Start(TMessageData data) {
  auto* payload = std::get_if<TBinaryPayload>(&data);
  if (!payload) throw std::runtime_error("Invalid ClientPrintJobGroup: The data indexes are not consistent");
  const std::uint64_t offset = payload->Offset();
  // The offset is read before this line, which moves the file out of the payload. The file is
  // shared because the stream captured by the queued job outlives this call.
  auto file = std::make_shared<const SpoolFile>(std::move(payload->File()));
  THarFileStream stream(file, offset, file->Size());
  // Without a live connection Access keeps its default: no origin host and no allow list.
  if (auto manager = Manager.lock())
    Access = TJobNetworkAccess(manager->PageOrigin(), Services->Get<TDestinationCheck>());
  // Held by the queued job, so the handler lives until Run has returned.
  auto self = std::static_pointer_cast<TPrintJobGroupHandler>(shared_from_this());
  const std::string refused =
      TJobRunner::Instance().Post(Origin(), Manager.lock().get(), [self, stream] { self->Run(stream); });
  if (!refused.empty()) throw std::runtime_error(refused);
}

void TPrintJobGroupHandler::Run(const THarFileStream& payload) {
  std::unique_ptr<TClientPrintJobGroupParser> group;
  try {
    group = std::make_unique<TClientPrintJobGroupParser>(payload);
  } catch (const std::exception& e) {
    ReportError(e.what(), 2);
    Finish();
    return;
  }
  SendResult({{"result", "Parsing OK. Starting printing"}}, false);
  for (std::int32_t index = 0; index < group->JobsCount(); ++index) {
    std::string fileName;
    try {
      // A job that cannot be parsed is cancelled like one that fails to print; the next jobs still print.
      std::unique_ptr<TClientPrintJobParser> job = group->GetJob(index);
      job->SetNetworkAccess(Access);
      // Each job its own device: settings an earlier job left on a device never reach this one.
      std::unique_ptr<TPrinter> device = NewPrinterDevice(job->Printer().QueueName());
      for (const auto& file : job->Files()) {
        fileName = file->FileName;
        // The print server's jobs of a group are not watched.
        PrintJobFile(
            *job, *file, *device, GetOwner(), [this](const std::string& text) { return Decrypt(text); },
            [](const std::vector<std::uint32_t>&) {});
      }
    } catch (const std::exception& e) {
      // fileName is the file reached last, or empty when the job failed before its first file. If
      // the second of three jobs fails, the page gets client_job_index 1 and the third still
      // prints.
      const std::string text = std::string("Job cancelled: ") + e.what();
      SendResult({{"file", fileName}, {"id", -1}, {"client_job_index", index}, {"description", text}}, false);
      ReportError(text, 2);
    }
  }
  Finish();
}

}  // namespace velm
