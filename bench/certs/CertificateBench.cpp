// Certificate work on the start path: issuing the server certificate (RSA 2048 key, signature, SAN list,
// PEM copy) and loading the CA from the vault; CA creation (RSA 4096) for comparison, which happens only
// when a CA is made. Each repetition is one operation; the median over the repetitions is the figure.
//
//   build/bench/certs/certs_bench                      (20 repetitions, prints mean, median, stddev)
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "certs/CertificateAuthority.h"
#include "certs/Vault.h"
#include "common/HarUtils.h"

namespace {

// A private data directory for the copies the operations write.
std::filesystem::path g_dir;

const velm::TCertificateEntry& BenchCA() {
  static const velm::TCertificateEntry ca = velm::GenerateCACertificate();
  return ca;
}

void BM_GenerateServerCertificate(benchmark::State& state) {
  const velm::TCertificateEntry& ca = BenchCA();
  for (auto _ : state) benchmark::DoNotOptimize(velm::GenerateServerCertificate(ca));
}

void BM_ReadVault(benchmark::State& state) {
  const auto vault = g_dir / "vault.db";
  velm::WriteVault(BenchCA(), vault, "bench password");
  for (auto _ : state) benchmark::DoNotOptimize(velm::ReadVault(vault, "bench password"));
}

void BM_GenerateCACertificate(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(velm::GenerateCACertificate());
}

BENCHMARK(BM_GenerateServerCertificate)
    ->Iterations(1)
    ->Repetitions(20)
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadVault)
    ->Iterations(1)
    ->Repetitions(20)
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_GenerateCACertificate)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  std::string templ = (std::filesystem::temp_directory_path() / "velm-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) return 1;
  g_dir = templ;
  setenv("LOCALAPPDATA", templ.c_str(), 1);
  velm::ResolveBranding();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(g_dir, ec);
  return 0;
}
