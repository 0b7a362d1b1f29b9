/*
 * Streams a byte range of a file to the printer inside one raw document. OpenFileData supplies the
 * range, each block read from it is pushed through Device.Write until the device has taken it
 * whole, and EndDoc supplies the job id. An error while blocks are being sent aborts the document
 * and goes on to the caller.
 */
#include "documents/FileRAW.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "printing/CopyLimits.h"
#include "printing/HarPrinters.h"

namespace velm {

namespace {

// Closes the descriptor when the scope ends.
struct TFd {
  int fd = -1;
  ~TFd() {
    if (fd >= 0) ::close(fd);
  }
};

constexpr std::size_t kBlock = 1 << 20;

}  // namespace

std::uint32_t TFileRAW::Print() {
  std::uint64_t start = 0, size = 0;
  TFd file{OpenFileData(FileInfo, start, size)};
  Device.SetRawMode(true);
  const int copies = std::max(1, FileInfo.Copies);
  // Checked before BeginDoc, so a throw here leaves no document to abort.
  CheckCopies(copies, size);
  std::vector<char> buffer(kBlock);
  Device.BeginDoc();
  try {
    for (int copy = 0; copy < copies; ++copy) {
      std::uint64_t done = 0;
      while (done < size) {
        // With 2.5 MiB of data the reads ask for 1 MiB, 1 MiB and 512 KiB.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
        // The offset is explicit, so the next copy begins at start again without a seek.
        const ssize_t n = ::pread(file.fd, buffer.data(), want, static_cast<off_t>(start + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw EPrinter("Cannot read file \"" + FileName + "\". " + std::strerror(errno));
        // At an early end of file done would stop growing and the loop would never finish.
        if (n == 0) throw EPrinter("Cannot read file \"" + FileName + "\": it ended early");
        done += static_cast<std::uint64_t>(n);
        std::size_t sent = 0;
        while (sent < static_cast<std::size_t>(n)) {
          std::size_t written = 0;
          const bool ok = Device.Write(buffer.data() + sent, static_cast<std::size_t>(n) - sent, written);
          // A device that takes nothing would keep this loop going for ever: give up with an error.
          if (!ok || written == 0)
            throw EPrinter("Could not write to printer \"" + Device.PrinterName() + "\"");
          sent += written;
        }
      }
    }
  } catch (...) {
    try {
      Device.Abort();
    } catch (const std::exception&) {
      // The write error is the one worth reporting.
    }
    throw;
  }
  return static_cast<std::uint32_t>(Device.EndDoc());
}

void RegisterBuiltInFileKinds() {
  RegisterFileKind(TFileKind::Raw, [](TJobFileInfo& info, TPrinter& device) {
    return std::make_unique<TFileRAW>(info, device);
  });
}

}  // namespace velm
