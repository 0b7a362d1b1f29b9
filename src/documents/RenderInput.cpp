#include "documents/RenderInput.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "documents/OfficeConverter.h"
#include "printing/HarPrinters.h"

namespace velm {

namespace {

namespace fs = std::filesystem;

bool IsOfficeKind(TFileKind kind) {
  return kind == TFileKind::Doc || kind == TFileKind::Xls || kind == TFileKind::DocumentGeneric;
}

std::string MakePrivateDir() {
  std::string pattern = (fs::temp_directory_path() / "velm-office-XXXXXX").string();
  // mkdtemp makes the folder 0700 and never reuses one that exists.
  if (!::mkdtemp(pattern.data()))
    throw EPrinter(std::string("Cannot create a folder for the document conversion: ") + std::strerror(errno));
  return pattern;
}

// Closes the descriptors when the scope ends.
struct TFds {
  std::vector<int> fds;
  ~TFds() {
    for (int fd : fds) ::close(fd);
  }
  int Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw EPrinter("Cannot open file \"" + path + "\". " + std::strerror(errno));
    fds.push_back(fd);
    return fd;
  }
};

}  // namespace

TRenderInput::TRenderInput(TJobFileInfo& info) : info_(info), dataPath_(info.FullPath()) {
  // Refused before the password is decrypted: a job that gives none cannot open the document. The
  // conversion itself waits for the first pass, when the job has decrypted the password.
  if (IsOfficeKind(info.Kind()) && info.Password.empty() && IsPasswordProtectedDocument(dataPath_))
    throw EPrinter(info.FileName + ": The document is protected by a password");
  if (info.Kind() == TFileKind::Txt) {
    // Refused before a worker starts: the bound is known from the size alone.
    std::error_code ec;
    const auto size = fs::file_size(dataPath_, ec);
    if (!ec && size > kMaxTextFileBytes) throw EPrinter(TextFileTooLarge(info.FileName));
  }
  if (info.Kind() == TFileKind::Group) group_ = std::make_unique<TGroupMembers>(dataPath_);
}

TRenderInput::~TRenderInput() {
  group_.reset();
  if (workDir_.empty()) return;
  std::error_code ignored;
  fs::remove_all(workDir_, ignored);
}

void TRenderInput::ConvertOnce() {
  if (!IsOfficeKind(info_.Kind()) || !workDir_.empty()) return;
  workDir_ = MakePrivateDir();
  dataPath_ = ConvertToPdf(dataPath_, workDir_, info_.FileName, {}, info_.GetPassword());
}

TRenderedPass TRenderInput::Render(const TPrinterTicket& ticket, int pass, const TRenderLimits& limits) {
  ConvertOnce();
  renderwire::TRenderRequest request;
  request.Entry = info_.Entry;
  request.Password = info_.GetPassword();
  request.Pass = pass;
  request.Ticket = ticket;
  TFds open;
  const int file = open.Open(dataPath_);
  std::vector<int> members;
  if (group_)
    for (const TGroupMembers::TMember& member : group_->Members()) {
      request.Members.push_back({member.Name, member.Type});
      members.push_back(open.Open(member.Path));
    }
  return RenderPass(request, file, members, info_.FileName, limits);
}

}  // namespace velm
