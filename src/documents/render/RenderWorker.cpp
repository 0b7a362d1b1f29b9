// velm-render, the agent's render worker: the agent starts one for each pass of each job file that must be
// decoded (PDF, pictures, TIFF, text, converted office documents, file groups) and hands it the file as an
// open descriptor, the settings, and the printer's ticket; and one for the icons of a printer list, handed
// over as one file of images. The worker confines itself before it reads
// the request, draws the document into the descriptor it was given and answers what it drew. Whatever a
// hostile file does to a decoder happens here: a crash, a bomb or a hang ends this process and fails one
// file, never the agent.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "documents/FileBase.h"
#include "documents/RenderWire.h"
#include "documents/render/PrinterCanvas.h"
#include "documents/render/RenderDevice.h"
#include "documents/render/RenderKinds.h"
#include "documents/render/Sandbox.h"
#include "documents/render/SquareIcon.h"
#include "runtime/EventLog.h"

using namespace velm;
using namespace velm::renderwire;

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit runs under ptrace, which the worker's system call filter refuses: in sanitizer
// builds the worker's leaks are not checked (the agent's are).
extern "C" int __lsan_is_turned_off() { return 1; }
#endif

namespace {

constexpr int kSocket = 0;

// Out of memory: the agent learns that the file needs more than the limit, and the worker ends at once
// (unwinding could need memory of its own).
void OutOfMemory() {
  static const std::string frame = TRenderError{"", true}.Encode();
  WriteFrame(kSocket, kError, frame);
  std::_Exit(3);
}

std::uint64_t NumberArgument(int argc, char** argv, const char* name) {
  const std::size_t length = std::strlen(name);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
      return std::strtoull(argv[i] + length + 1, nullptr, 10);
  return 0;
}

// The agent's one frame: what this worker does.
bool ReadRequest(wire::TFrame& frame) {
  TFrameReader reader;
  while (!reader.Next(frame))
    if (!reader.Feed(kSocket)) return false;
  return frame.Type == kRender || frame.Type == kIcons;
}

// Exactly size bytes at offset of the icon file; false when the file is shorter.
bool ReadIcon(std::uint64_t offset, std::uint64_t size, std::string& image) {
  image.assign(size, '\0');
  for (std::uint64_t done = 0; done < size;) {
    const ssize_t n = ::pread(kIconsFd, image.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// One kIcon per image, in order: its square, or nothing for an image that is not a picture.
int RenderIcons(const TIconRequest& request) {
  std::uint64_t offset = 0;
  std::string image;
  for (const std::uint64_t size : request.Sizes) {
    if (!ReadIcon(offset, size, image)) {
      WriteFrame(kSocket, kError,
                 TRenderError{"The icon images are shorter than their sizes", false}.Encode());
      return 1;
    }
    offset += size;
    if (!WriteFrame(kSocket, kIcon, SquareIconPng(image, request.Edge))) return 1;
  }
  return 0;
}

void Render(const TRenderRequest& request) {
  std::vector<std::unique_ptr<TJobFileInfo>> infos = ParseJobFileInfos(json::array({request.Entry}));
  TJobFileInfo& info = *infos.front();
  info.DataFd = kFileFd;
  info.DecryptedPassword = request.Password;
  if (auto* group = dynamic_cast<TJobFileGroupInfo*>(&info))
    for (std::size_t i = 0; i < request.Members.size(); ++i)
      group->Members.push_back({request.Members[i].Name, request.Members[i].Type, kFirstMemberFd + static_cast<int>(i)});
  TRenderDevice device(request.Ticket, kOutputFd, request.MaxPages, [](const TRenderedDocument& document) {
    if (!WriteFrame(kSocket, kDocument, document.Encode())) std::_Exit(4);
  });
  std::unique_ptr<TFileBase> file = info.CreateFile(device);
  file->PrintPass(request.Pass);
  WriteFrame(kSocket, kDone, json{{"pageCount", file->GetPageCount()}}.dump());
}

// --check-sandbox: confines itself as for a file, then tries what the confinement refuses (a socket, a
// file written next to the given folder, running a program) and prints what each attempt met, as JSON. The
// doctor and the tests ask this of the installed worker.
int CheckSandbox(const char* folder) {
  json report;
  try {
    report["notes"] = ApplySandbox(TSandboxLimits{});
  } catch (const std::exception& e) {
    report["error"] = e.what();
  }
  auto outcome = [](bool refused) { return refused ? "refused" : "allowed"; };
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  report["socket"] = outcome(s < 0);
  if (s >= 0) ::close(s);
  const std::string path = std::string(folder ? folder : "/tmp") + "/velm-render-check";
  const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  report["write"] = outcome(f < 0);
  if (f >= 0) {
    ::close(f);
    ::unlink(path.c_str());
  }
  char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
  ::execv("/bin/true", args);  // returns only when refused
  report["exec"] = outcome(true);
  std::printf("%s\n", report.dump().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--check-sandbox") == 0) return CheckSandbox(argc >= 3 ? argv[2] : nullptr);
  // A peer that went away is an answer, not a signal; a file past the size limit is a write error.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  logger().ForwardTo([](LogKind kind, const std::string& text) {
    WriteFrame(kSocket, kLog, TRenderLog{static_cast<int>(kind), text}.Encode());
  });
  try {
    const TSandboxLimits limits{NumberArgument(argc, argv, "--memory-mb"), NumberArgument(argc, argv, "--output-mb")};
    for (const std::string& note : ApplySandbox(limits)) logger().Warning(note);
  } catch (const std::exception& e) {
    WriteFrame(kSocket, kError, TRenderError{std::string("The render worker could not confine itself: ") + e.what(), false}.Encode());
    return 2;
  }
  std::set_new_handler(OutOfMemory);
  try {
    wire::TFrame frame;
    if (!ReadRequest(frame)) return 1;
    if (frame.Type == kIcons) return RenderIcons(TIconRequest::Decode(frame.Text()));
    const TRenderRequest request = TRenderRequest::Decode(frame.Text());
    InstallPdfCanvas();
    RegisterRenderKinds();
    Render(request);
  } catch (const std::bad_alloc&) {
    OutOfMemory();
  } catch (const std::exception& e) {
    WriteFrame(kSocket, kError, TRenderError{e.what(), false}.Encode());
    return 1;
  }
  return 0;
}
