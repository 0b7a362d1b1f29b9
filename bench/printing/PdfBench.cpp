// Composing a text PDF onto the printer canvas (the PDF kind of print jobs, PrintPages of every page
// and the document's end) against `pdftocairo -pdf` of the same file, alternating, three runs each; the
// ratio of the medians is the figure (target: at most 1.2). Memory: the process's peak RSS after a
// 25-page and after a 100-page document (target: flat in the page count). No print server: the canvas
// output is dropped at the document's end.
//
//   build/bench/printing/pdf_bench [PAGES]     (default 100)
#include <cairo-pdf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "documents/render/FileWPDF.h"
#include "printing/ScriptedDevice.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// pages A4 pages of 60 lines of text each.
void MakeTextPdf(const fs::path& path, int pages) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 595, 842);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 9);
  for (int p = 0; p < pages; ++p) {
    for (int line = 0; line < 60; ++line) {
      cairo_move_to(cr, 40, 50 + line * 12.5);
      const std::string text = "Page " + std::to_string(p + 1) + " line " + std::to_string(line + 1) +
                               ": the quick brown fox jumps over the lazy dog 0123456789 again and again.";
      cairo_show_text(cr, text.c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

double ComposeSeconds(const fs::path& dir, const std::string& name) {
  velm::ScriptedDevice printer({"Bench"});
  printer.papers = {{"A4", 9}};
  printer.rects["A4"] = velm::TPaperArea{{0, 0, 2480, 3508}, {0, 0, 2480, 3508}};
  printer.dpi = 300;
  velm::TJobFilePDFInfo info;
  info.Folder = dir.string() + "/";
  info.FileName = name;
  const auto start = Clock::now();
  auto file = info.CreateFile(printer);
  std::vector<std::string> pages;
  for (int i = 1; i <= file->GetPageCount(); ++i) pages.push_back(std::to_string(i));
  file->PrintPages(pages);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double PdftocairoSeconds(const fs::path& in, const fs::path& out) {
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/pdftocairo", "pdftocairo", "-pdf", in.c_str(), out.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long PeakRssKb(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  velm::test::ScopedDataDir data;
  velm::test::TempDir dir;
  velm::RegisterPdfKind();
  MakeTextPdf(dir.Path() / "small.pdf", 25);
  MakeTextPdf(dir.Path() / "text.pdf", pages);
  std::printf("input: %d pages, %ju bytes\n", pages,
              static_cast<std::uintmax_t>(fs::file_size(dir.Path() / "text.pdf")));

  ComposeSeconds(dir.Path(), "small.pdf");
  const long rssSmall = PeakRssKb(RUSAGE_SELF);
  std::vector<double> ours, theirs;
  for (int run = 0; run < 3; ++run) {
    ours.push_back(ComposeSeconds(dir.Path(), "text.pdf"));
    theirs.push_back(PdftocairoSeconds(dir.Path() / "text.pdf", dir.Path() / "out.pdf"));
    std::printf("run %d: canvas %.3f s, pdftocairo -pdf %.3f s\n", run + 1, ours.back(), theirs.back());
  }
  const long rssLarge = PeakRssKb(RUSAGE_SELF);
  const double ratio = Median(ours) / Median(theirs);
  std::printf("median: canvas %.3f s, pdftocairo -pdf %.3f s, ratio %.2f (target <= 1.2) %s\n", Median(ours),
              Median(theirs), ratio, ratio <= 1.2 ? "OK" : "MISSED");
  std::printf("peak RSS: %.1f MB after 25 pages, %.1f MB after %d pages; pdftocairo peak %.1f MB\n",
              rssSmall / 1024.0, rssLarge / 1024.0, pages, PeakRssKb(RUSAGE_CHILDREN) / 1024.0);
  return ratio <= 1.2 ? 0 : 1;
}
