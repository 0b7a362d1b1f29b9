// The conversation between the agent and its render worker (velm-render), in the frames of
// common/WorkerFrames.h over the socket that is the worker's standard input. Both halves are here: the
// agent writes the request and reads the answers, the worker the other way round.
//
// The worker is started with its descriptors in place: 0 the socket, 3 the file the document goes into
// (empty, writable), 4 the job file, 5 and on the members of a file group in list order. Nothing else.
//
// Agent to worker, one frame: kRender with the request (TRenderRequest). Worker to agent: kLog for each
// event log entry, then kDocument once the document is written to descriptor 3 (its ticket: the job
// settings that the kind decided, and its pages), then kDone with the file's page count; or kError with the
// page's text, at any point. The agent closes its end, or kills the worker, to cancel.
//
// Printer icons: the worker is started with descriptor 3 holding the images one after another, and the
// agent's one frame is kIcons (TIconRequest: the edge and each image's size). The worker answers kLog
// entries and one kIcon for each image in order, its square PNG (empty when the image is not a picture), or
// kError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Json.h"
#include "common/WorkerFrames.h"
#include "printing/IconRenderer.h"
#include "printing/PrinterCapabilities.h"

namespace velm::renderwire {

enum EFrame : std::uint8_t {
  kRender = 'R',
  kLog = 'L',
  kDocument = 'D',
  kDone = 'F',
  kError = 'E',
  kIcons = 'I',
  kIcon = 'C',
};

// The descriptors the worker is started with.
constexpr int kOutputFd = 3;
constexpr int kFileFd = 4;
constexpr int kFirstMemberFd = 5;
// The images of an icon request.
constexpr int kIconsFd = 3;

// The most images one icon request holds (more are split into several requests).
constexpr std::size_t kMaxIcons = 64;

// No frame of this conversation comes near this; a longer one is a broken peer.
constexpr std::size_t kMaxFrameBytes = std::size_t(16) << 20;

// A file group's member as the worker needs it: its name in the group and its "file_type".
struct TRenderMember {
  std::string Name;
  std::int32_t Type = 0;
};

struct TRenderRequest {
  // The file's entry of the job's file list, as the page sent it (the kind reads its settings from it).
  json Entry;
  // The file's plain password ("" for none).
  std::string Password;
  // 1, or 2 for the second pass of a manual duplex file.
  int Pass = 1;
  // The printer, its capabilities and the settings the job chose.
  TPrinterTicket Ticket;
  // The members of a file group (descriptors from kFirstMemberFd on).
  std::vector<TRenderMember> Members;
  // The most pages one pass may draw.
  std::int32_t MaxPages = 0;

  std::string Encode() const;
  // Throws std::runtime_error for a request that Encode did not make.
  static TRenderRequest Decode(const std::string& text);
};

// kDocument: the ticket that the document prints with, and its pages.
struct TRenderedDocument {
  TPrinterTicket Ticket;
  std::int32_t Pages = 0;
  std::string Encode() const;
  static TRenderedDocument Decode(const std::string& text);
};

// kError: the page's text; memory is set when the worker ran out of memory (its limit was too small for
// the file).
struct TRenderError {
  std::string Text;
  bool Memory = false;
  std::string Encode() const;
  static TRenderError Decode(const std::string& text);
};

// kLog: one event log entry (kind as LogKind's number).
struct TRenderLog {
  int Kind = 1;
  std::string Text;
  std::string Encode() const;
  static TRenderLog Decode(const std::string& text);
};

// kIcons: the edge of the squares, and the sizes of the images in the icon descriptor, in order (each at
// most TIconRenderer::kMaxImageBytes, at most kMaxIcons of them).
struct TIconRequest {
  std::int32_t Edge = 0;
  std::vector<std::uint64_t> Sizes;
  std::string Encode() const;
  // Throws std::runtime_error for a request outside those bounds.
  static TIconRequest Decode(const std::string& text);
};

bool WriteFrame(int fd, std::uint8_t type, const std::string& payload);

// Frames of at most kMaxFrameBytes.
class TFrameReader : public wire::TFrameReader {
 public:
  TFrameReader() : wire::TFrameReader(kMaxFrameBytes) {}
};

}  // namespace velm::renderwire
