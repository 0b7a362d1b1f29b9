// Printing a large JPEG photo fitted on an A4 page at 300 dpi (the image kind of print jobs: the file
// read, its header decoded, the compressed data passed into the canvas's PDF, the document ended). Each
// run is a fresh child process, so its peak RSS is the figure (targets: under 0.3 s and under 60 MB).
// The photo is made in a child of its own first, so its decoded pixels count nowhere. No print server:
// the canvas output stays in the scripted device's spool file.
//
//   build/bench/printing/image_bench [WIDTH HEIGHT]     (default 6000 4000)
#include <FreeImage.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "documents/render/FileImage.h"
#include "printing/ScriptedDevice.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A photo-like picture (smooth colour fields with grain, so that it compresses like a photo), JPEG
// quality 90, 300 dpi.
void MakePhoto(const fs::path& path, int width, int height) {
  FIBITMAP* bitmap = FreeImage_Allocate(width, height, 24);
  unsigned seed = 12345;
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, y);
    for (int x = 0; x < width; ++x) {
      seed = seed * 1103515245u + 12345u;
      const int grain = static_cast<int>((seed >> 16) & 15) - 8;
      row[3 * x + FI_RGBA_RED] = static_cast<BYTE>(std::clamp(x * 255 / width + grain, 0, 255));
      row[3 * x + FI_RGBA_GREEN] = static_cast<BYTE>(std::clamp(y * 255 / height + grain, 0, 255));
      row[3 * x + FI_RGBA_BLUE] =
          static_cast<BYTE>(std::clamp(((x / 200 + y / 200) % 2) * 160 + grain + 40, 0, 255));
    }
  }
  FreeImage_SetDotsPerMeterX(bitmap, 11811);
  FreeImage_SetDotsPerMeterY(bitmap, 11811);
  const bool saved = FreeImage_Save(FIF_JPEG, bitmap, path.c_str(), 90);
  FreeImage_Unload(bitmap);
  if (!saved) std::exit(1);
}

// One print of the photo, fitted on A4 at 300 dpi; the seconds it took.
double PrintOnce(const fs::path& dir, const std::string& name, std::uintmax_t& outputBytes) {
  velm::ScriptedDevice printer({"Bench"});
  printer.papers = {{"A4", 9}};
  printer.rects["A4"] = velm::TPaperArea{{0, 0, 2480, 3508}, {50, 50, 2430, 3458}};
  printer.dpi = 300;
  velm::TJobFileImageInfo info;
  info.Folder = dir.string() + "/";
  info.FileName = name;
  info.Copies = 1;
  const auto start = Clock::now();
  info.CreateFile(printer)->DoPrint();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outputBytes = printer.lastOutput.ReadAll().size();
  return seconds;
}

struct Run {
  double seconds = 0;
  double peakMb = 0;
  std::uintmax_t outputBytes = 0;
};

// Runs action in a child process; its result comes back through a pipe, its peak RSS from wait4.
template <class F>
Run InChild(F action) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Run run;
    run.seconds = action(run.outputBytes);
    if (write(fds[1], &run, sizeof run) != sizeof run) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Run run;
  const bool got = read(fds[0], &run, sizeof run) == sizeof run;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the child failed\n");
    std::exit(1);
  }
  run.peakMb = usage.ru_maxrss / 1024.0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int width = argc > 2 ? std::max(1, std::atoi(argv[1])) : 6000;
  const int height = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4000;
  velm::test::ScopedDataDir data;
  velm::test::TempDir dir;
  velm::RegisterImageKind();
  const fs::path photo = dir.Path() / "photo.jpg";
  InChild([&](std::uintmax_t&) {
    MakePhoto(photo, width, height);
    return 0.0;
  });
  std::printf("input: %d x %d JPEG, %ju bytes\n", width, height,
              static_cast<std::uintmax_t>(fs::file_size(photo)));

  std::vector<double> seconds, peaks;
  for (int i = 0; i < 5; ++i) {
    const Run run = InChild([&](std::uintmax_t& bytes) { return PrintOnce(dir.Path(), "photo.jpg", bytes); });
    seconds.push_back(run.seconds);
    peaks.push_back(run.peakMb);
    std::printf("run %d: %.3f s, peak RSS %.1f MB, printed PDF %ju bytes\n", i + 1, run.seconds, run.peakMb,
                run.outputBytes);
  }
  std::sort(seconds.begin(), seconds.end());
  const double median = seconds[seconds.size() / 2];
  const double peak = *std::max_element(peaks.begin(), peaks.end());
  const bool ok = median < 0.3 && peak < 60;
  std::printf("median %.3f s (target < 0.3 s), highest peak RSS %.1f MB (target < 60 MB) %s\n", median, peak,
              ok ? "OK" : "MISSED");
  return ok ? 0 : 1;
}
