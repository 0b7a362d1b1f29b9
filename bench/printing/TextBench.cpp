// Laying out and printing a large text file on the printer canvas (the text kind of print jobs): a file of
// PARAGRAPHS paragraphs of about 600 characters each, wrapped and justified at 300 dpi on A4, then every
// page drawn and the document ended. Prints the layout time, the printing time, the page count and the
// process's peak RSS. No print server: the canvas output is dropped at the document's end.
//
//   build/bench/printing/text_bench [PARAGRAPHS]     (default 2000, about 1.2 MB)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "documents/render/FileWTXT.h"
#include "printing/ScriptedDevice.h"
#include "support/TestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int paragraphs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  velm::test::TempDir dir;
  std::string text;
  const std::string sentence = "The quick brown fox jumps over the lazy dog, again and again and again. ";
  for (int p = 0; p < paragraphs; ++p) {
    text += "Paragraph " + std::to_string(p + 1) + ": ";
    for (int s = 0; s < 8; ++s) text += sentence;
    text += "\n\n";
  }
  velm::test::WriteFileText(dir.Path() / "big.txt", text);

  velm::RegisterTxtKind();
  velm::ScriptedDevice printer({"Bench"});
  printer.papers = {{"A4", 9}};
  printer.rects["A4"] = velm::TPaperArea{{0, 0, 2480, 3508}, {0, 0, 2480, 3508}};
  printer.dpi = 300;
  velm::TJobFileTXTInfo info;
  info.Folder = dir.Path().string() + "/";
  info.FileName = "big.txt";
  info.FontName = "DejaVu Sans";
  info.Alignment = 3;

  auto start = Clock::now();
  auto file = info.CreateFile(printer);
  const double layout = Seconds(start);
  std::vector<std::string> pages;
  for (int i = 1; i <= file->GetPageCount(); ++i) pages.push_back(std::to_string(i));
  start = Clock::now();
  file->PrintPages(pages);
  const double print = Seconds(start);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("text of %zu bytes: layout %.2f s, %zu pages printed in %.2f s, peak RSS %.1f MB\n",
              text.size(), layout, pages.size(), print, usage.ru_maxrss / 1024.0);
  return 0;
}
