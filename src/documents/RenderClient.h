// The agent's side of the render worker (velm-render): one worker process per pass of a file, which gets
// the file as an open descriptor and draws its document into a spool file of the agent's; the agent reads
// the answers, writes the worker's event log entries and hands the document back with its ticket. Nothing
// of the file is decoded here.
//
// Limits (settings, read for each worker): MaxRenderMemoryMB, the worker's address space (default: a
// quarter of the machine's memory, at most 2048 MiB); RenderTimeoutSeconds, the time one pass may take
// (default 600); kMaxRenderPages pages per pass and kMaxRenderOutputMB of document.
//
// Threads: any thread; RenderPass blocks it until the worker has answered, ended or run out of time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/SpoolFile.h"
#include "documents/RenderWire.h"

namespace velm {

constexpr std::int32_t kMaxRenderPages = 10000;
constexpr std::uint64_t kMaxRenderOutputMB = 4096;

struct TRenderLimits {
  std::uint64_t MemoryMB = 0;
  std::chrono::seconds Deadline{600};
  std::int32_t MaxPages = kMaxRenderPages;
  std::uint64_t OutputMB = kMaxRenderOutputMB;
  // The settings' limits (defaults where they give none).
  static TRenderLimits FromSettings();
};

struct TRenderedPass {
  // Whether the pass drew a document (a pass can have no pages: the second pass of a one-page file).
  bool HasDocument = false;
  SpoolFile Pdf;
  // The printer and the job settings the document prints with.
  TPrinterTicket Ticket;
  std::int32_t Pages = 0;
  // The file's page count.
  std::int32_t PageCount = 0;
};

// Renders one pass in a new worker: request as the worker reads it, the file and the group members open
// for reading, fileName for the page's texts. Throws EPrinter with the page's text: the worker's own
// error, "<file>: rendering needs more than N MB of memory", "<file>: rendering took longer than N
// seconds", "<file>: the render worker stopped unexpectedly (signal N)".
TRenderedPass RenderPass(const renderwire::TRenderRequest& request, int fileFd, const std::vector<int>& memberFds,
                         const std::string& fileName, const TRenderLimits& limits);

// The render worker program: VELM_RENDER_WORKER when set (test programs run away from the agent and name
// their build's worker), else the one installed with the agent.
std::filesystem::path RenderWorkerProgram();

// Writes one of a worker's event log entries to the agent's log (its notes on missing confinement once per
// agent).
void LogFromRenderWorker(const renderwire::TRenderLog& entry);

// Stops every render in progress and every one started later (the agent is ending): their workers are
// killed and their passes fail. Any thread.
void CancelRenders();

}  // namespace velm
