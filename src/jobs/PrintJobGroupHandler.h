// Prints a print job group: each job of the group in turn, each through its own target, on the job
// runner. Replies: {"result": "Parsing OK. Starting printing"}; for a job that fails (its payload or one
// of its files) {"file", "id": -1, "client_job_index", "description": "Job cancelled: <reason>"} and the
// same text as an error, then the next job prints; the end marker once every job has been tried. Print
// server jobs of a group are not followed; each job's folder goes once its files have been sent.
//
// Threads: as TPrintJobHandler (Start on the main loop, printing on the job runner).
#pragma once

#include "jobs/NetworkAccess.h"
#include "protocol/Subscriber.h"

namespace velm {

class THarFileStream;

class TPrintJobGroupHandler : public TSubscriber {
 public:
  TPrintJobGroupHandler(SubscriberManager& manager, int code, std::string id);
  void Start(TMessageData data) override;

 private:
  void Run(const THarFileStream& payload);

  // The page's origin and the allow list, for the jobs' network connections: set in Start (main loop)
  // before the job runner reads it.
  TJobNetworkAccess Access;
};

}  // namespace velm
