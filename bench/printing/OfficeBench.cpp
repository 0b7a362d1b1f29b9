// Office document conversion: the agent's conversion (a fresh, pre-seeded profile each time) against the
// suite started on an empty profile (what a conversion costs without the seed), alternating, RUNS each;
// the medians are the figures (target: about a second on an idle machine for the seeded one).
//
//   build/bench/printing/office_bench [RUNS]     (default 3)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "documents/OfficeConverter.h"
#include "printing/OfficeTestSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  velm::test::TempDir dir;
  const fs::path source = dir.Path() / "letter.fodt";
  velm::test::WriteFileText(source, velm::test::TextDocumentFodt({"One", "Two", "Three"}));
  std::vector<double> seeded, empty;
  for (int run = 0; run < runs; ++run) {
    const fs::path work = dir.Path() / ("seeded" + std::to_string(run));
    fs::create_directories(work);
    auto start = Clock::now();
    velm::ConvertToPdf(source.string(), work.string(), "letter.fodt");
    seeded.push_back(std::chrono::duration<double>(Clock::now() - start).count());

    const fs::path profile = dir.Path() / ("empty" + std::to_string(run));
    start = Clock::now();
    velm::test::RunProgram("/usr/bin/env",
                           {"-i", "PATH=/usr/bin:/bin", "HOME=" + dir.Path().string(),
                            "SAL_USE_VCLPLUGIN=svp", "/usr/bin/soffice", "--headless", "--norestore",
                            "--nolockcheck", "-env:UserInstallation=file://" + profile.string(),
                            "--convert-to", "pdf", "--outdir", (profile / "out").string(), source.string()},
                           {}, 180);
    empty.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::printf("conversion, seeded private profile: median %.2f s over %d runs\n", Median(seeded), runs);
  std::printf("conversion, empty profile:          median %.2f s over %d runs\n", Median(empty), runs);
  return 0;
}
