// The render worker's own cost: a velm-render process started through the agent's code (TWorkerProcess,
// the render frames) for a one-page text PDF, timed from before the spawn to its first answer frame and to
// its last (kDone), 41 runs (target: first frame median at most 15 ms); then the 100-page text PDF of
// pdf_bench drawn through the worker with the agent's RenderPass, 3 runs, beside pdf_bench's in-process
// figure.
//
//   build/bench/printing/render_bench [PAGES]     (default 100; VELM_RENDER_WORKER names another worker)
//   build/bench/printing/render_bench --write-pdf FILE PAGES    writes that text PDF (for the job benches)
#include <cairo-pdf.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/SpoolFile.h"
#include "common/WorkerProcess.h"
#include "documents/RenderClient.h"
#include "documents/RenderWire.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velm::renderwire;

// pages A4 pages of 60 lines of text each (pdf_bench's document).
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

// An A4 printer at 300 dpi with 4 mm margins, as the print server would describe it.
velm::TPrinterTicket A4Ticket() {
  velm::TPrinterTicket ticket;
  ticket.Printer = "Bench_A4";
  ticket.Title = "bench";
  velm::TPrinterPaper a4;
  a4.Name = "A4";
  a4.Keyword = "iso_a4_210x297mm";
  a4.Id = 1;
  a4.Width = 21000;
  a4.Height = 29700;
  a4.Left = a4.Top = a4.Right = a4.Bottom = 400;
  ticket.Caps.Papers = {a4};
  ticket.Caps.DefaultPaper = "A4";
  ticket.Caps.XDpi = ticket.Caps.YDpi = 300;
  ticket.Settings.Paper = "A4";
  return ticket;
}

// A request for file of "file_type" type (5 PDF, 6 text).
TRenderRequest Request(const fs::path& file, int type = 5) {
  TRenderRequest request;
  request.Entry = {{"file_name", file.filename().string()}, {"copies", 1}, {"file_type", type}};
  request.Ticket = A4Ticket();
  request.MaxPages = velm::kMaxRenderPages;
  return request;
}

fs::path WorkerProgram() {
  const char* named = std::getenv("VELM_RENDER_WORKER");
  return named && *named ? fs::path(named) : fs::path(VELM_BINARY_DIR) / "velm-render";
}

struct Timing {
  double firstMs = 0;
  double doneMs = 0;
};

// One worker as RenderPass starts it, with the moments of its first and last frames.
Timing OneWorker(const fs::path& dir, const fs::path& pdf, int type = 5) {
  velm::SpoolFile out = velm::SpoolFile::Create(dir);
  const int file = ::open(pdf.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) throw std::runtime_error("cannot open " + pdf.string());
  const std::string request = Request(pdf, type).Encode();
  Timing timing;
  const auto start = Clock::now();
  std::optional<velm::TWorkerProcess> worker;
  worker.emplace(WorkerProgram(), std::vector<std::string>{"velm-render", "--memory-mb=1024", "--output-mb=4096"},
                 std::vector<int>{out.Fd(), file});
  ::close(file);
  if (!WriteFrame(worker->Socket(), kRender, request)) throw std::runtime_error("the worker took no request");
  TFrameReader reader;
  velm::wire::TFrame frame;
  bool first = true;
  for (;;) {
    while (reader.Next(frame)) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (first) timing.firstMs = ms;
      first = false;
      if (frame.Type == kError) throw std::runtime_error("worker error: " + frame.Text());
      if (frame.Type == kDone) {
        timing.doneMs = ms;
        worker->Wait(std::chrono::seconds(5));
        return timing;
      }
    }
    pollfd p{worker->Socket(), POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0 || !reader.Feed(worker->Socket()))
      throw std::runtime_error("the worker ended without an answer");
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write-pdf") {
    MakeTextPdf(argv[2], std::max(1, std::atoi(argv[3])));
    return 0;
  }
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  std::string templ = "/tmp/velm-rb-XXXXXX";
  if (!::mkdtemp(templ.data())) return 1;
  const fs::path dir = templ;
  int status = 0;
  try {
    MakeTextPdf(dir / "one.pdf", 1);
    MakeTextPdf(dir / "text.pdf", pages);
    OneWorker(dir, dir / "one.pdf");  // page cache and font cache warm, as in a running agent
    std::vector<double> first, done;
    for (int run = 0; run < 41; ++run) {
      const Timing t = OneWorker(dir, dir / "one.pdf");
      first.push_back(t.firstMs);
      done.push_back(t.doneMs);
    }
    std::printf("worker start to first frame (one-page PDF, 41 runs): median %.2f ms, 90th %.2f ms (target <= 15 ms) %s\n",
                Median(first), Percentile(first, 0.9), Median(first) <= 15 ? "OK" : "MISSED");
    std::printf("worker start to its end (kDone):                    median %.2f ms, 90th %.2f ms\n", Median(done),
                Percentile(done, 0.9));
    // The print jobs bench's three-page text file: a job of many small files pays the start-up each time.
    {
      std::ofstream text(dir / "three.txt");
      for (int line = 1; line <= 150; ++line)
        text << "Line " << line << ": the quick brown fox jumps over the lazy dog 0123456789 again and again.\n";
    }
    std::vector<double> textDone;
    for (int run = 0; run < 21; ++run) textDone.push_back(OneWorker(dir, dir / "three.txt", 6).doneMs);
    std::printf("three-page text file, worker start to its end (21 runs): median %.2f ms, 90th %.2f ms\n",
                Median(textDone), Percentile(textDone, 0.9));

    velm::TRenderLimits limits;
    limits.MemoryMB = 1024;
    std::vector<double> whole;
    for (int run = 0; run < 3; ++run) {
      const int file = ::open((dir / "text.pdf").c_str(), O_RDONLY | O_CLOEXEC);
      setenv("VELM_RENDER_WORKER", WorkerProgram().c_str(), 1);
      const auto start = Clock::now();
      velm::TRenderedPass pass = velm::RenderPass(Request(dir / "text.pdf"), file, {}, "text.pdf", limits);
      whole.push_back(std::chrono::duration<double>(Clock::now() - start).count());
      ::close(file);
      if (pass.Pages != pages) throw std::runtime_error("the worker drew " + std::to_string(pass.Pages) + " pages");
      std::printf("run %d: %d-page text PDF through the worker %.3f s (%ju bytes)\n", run + 1, pages, whole.back(),
                  static_cast<std::uintmax_t>(pass.Pdf.Size()));
    }
    std::printf("median: %d-page text PDF through the worker %.3f s\n", pages, Median(whole));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "render_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(dir);
  return status;
}
