// The dispatcher's own share of a ping round trip: HandleText of a ping request up to both reply envelopes
// handed to the connection, on one thread, without network or thread hops.
#include <benchmark/benchmark.h>

#include <memory>

#include "app/HandlerTable.h"
#include "protocol/Connection.h"
#include "protocol/Envelope.h"
#include "protocol/SubscriberManager.h"

namespace {

// Counts what it is given and drops it, as a connection with an empty write queue would take it over.
class CountingConnection : public velm::Connection {
 public:
  void SendText(std::string_view text) override { bytes_ += text.size(); }
  void SendBinary(std::span<const std::uint8_t> bytes) override { bytes_ += bytes.size(); }
  const std::string& Origin() const override { return origin_; }
  std::size_t bytes_ = 0;

 private:
  std::string origin_ = "https://bench.example";
};

void BM_PingDispatch(benchmark::State& state) {
  auto connection = std::make_shared<CountingConnection>();
  auto manager = velm::CreateSubscriberManager(connection, nullptr, nullptr, velm::AgentMessageTypes());
  const std::string request = R"({"id":"p12345","type":"ping","data":"{}"})";
  for (auto _ : state) manager->HandleText(request);
  benchmark::DoNotOptimize(connection->bytes_);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingDispatch);

void BM_ParseTextEnvelope(benchmark::State& state) {
  const std::string request = R"({"id":"p12345","type":"ping","data":"{}"})";
  for (auto _ : state) benchmark::DoNotOptimize(velm::ParseTextEnvelope(request));
}
BENCHMARK(BM_ParseTextEnvelope);

void BM_ReplyEnvelopes(benchmark::State& state) {
  const velm::json data = {{"pong", nullptr}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(velm::ResultEnvelope("p12345", data));
    benchmark::DoNotOptimize(velm::EndEnvelope("p12345"));
  }
}
BENCHMARK(BM_ReplyEnvelopes);

}  // namespace

BENCHMARK_MAIN();
