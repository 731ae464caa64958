// Order message throughput: DecodeOrder and EncodeOrder against nlohmann-json's own parse
// into a DOM and dump of the same bytes, run side by side; prints MB/s ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "ratio_reporter.hpp"
#include "repositorires/order.hpp"

namespace {

using tavrin::repositorires::Order;

// A typical message, and one with many course codes and escapes.
Order MakeOrder(int codes) {
  Order order;
  order.SsoId = 10086001;
  order.OrderSn = "SN202612170001234567";
  order.SkuId = "SKU-88-2026";
  order.GoodsName = "Go \u8bed\u8a00 <advanced> & \"practice\"";
  order.GoodsId = "SPU-77";
  order.SellGoodsCoding = "SG-2026-0001";
  // Numbering from 100000 keeps the codes equally long, KH100000, KH100001 and so on, so the body
  // grows evenly with the count.
  for (int i = 0; i < codes; ++i) order.KhSizeCoding.push_back("KH" + std::to_string(100000 + i));
  order.CreatedAt = 1765900000;
  order.CreatedBy = "E01234";
  order.StartTime = 1765900000;
  order.EndTime = 1797436000;
  order.Source = 3;
  order.Type = 1;
  return order;
}

// Each body is encoded on first request and then reused, so the benchmarks for one count work on
// identical bytes. References into a std::map survive later insertions, so a body returned earlier
// stays valid when another size is added. There is no lock around the map; the benchmarks here are
// registered without Threads().
const std::string& Body(int codes) {
  static std::map<int, std::string> bodies;
  auto [it, inserted] = bodies.try_emplace(codes);
  if (inserted) it->second = tavrin::repositorires::EncodeOrder(MakeOrder(codes));
  return it->second;
}

// The body is fetched before the loop, so building it is not timed. Throughput counts input bytes:
// iterations times body size.
void BM_DecodeOrder(benchmark::State& state) {
  const std::string& body = Body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto order = tavrin::repositorires::DecodeOrder(body);
    benchmark::DoNotOptimize(order);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& body = Body(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto value = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The order comes from decoding the shared body, and the result is dereferenced unchecked: a body
// from EncodeOrder has to decode.
void BM_EncodeOrder(benchmark::State& state) {
  const std::string& body = Body(static_cast<int>(state.range(0)));
  const Order order = *tavrin::repositorires::DecodeOrder(body);
  for (auto _ : state) {
    std::string text = tavrin::repositorires::EncodeOrder(order);
    benchmark::DoNotOptimize(text);
  }
  // Counts the size of the shared body, not of the text produced. BM_NlohmannDump does the same,
  // so the MB/s ratio is purely a ratio of time per message, even if the two texts differ in
  // length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
  const std::string& body = Body(static_cast<int>(state.range(0)));
  // Parsed once outside the loop, so only dump() is timed.
  const nlohmann::json value = nlohmann::json::parse(body);
  for (auto _ : state) {
    std::string text = value.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

// The argument is the number of course codes and becomes part of the run's name, as in
// BM_DecodeOrder/2. The names passed to PrintRatio in main must match these, suffix included.
BENCHMARK(BM_DecodeOrder)->Arg(2)->Arg(200);
BENCHMARK(BM_NlohmannParse)->Arg(2)->Arg(200);
BENCHMARK(BM_EncodeOrder)->Arg(2)->Arg(200);
BENCHMARK(BM_NlohmannDump)->Arg(2)->Arg(200);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // This is the counter that SetBytesProcessed fills in, so a benchmark compared here has to call
  // it.
  bench::RatioReporter reporter("bytes_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nOrder bodies of %zu and %zu bytes; ratio > 1 means faster than the baseline.\n",
              Body(2).size(), Body(200).size());
  // Ratios can only be printed after RunSpecifiedBenchmarks has returned, when the reporter has
  // seen the runs. Each pair uses the same number of codes, and so the same body.
  reporter.PrintRatio("DecodeOrder / nlohmann parse (2 codes)", "BM_DecodeOrder/2",
                      "BM_NlohmannParse/2", "MB/s", 1e6);
  reporter.PrintRatio("DecodeOrder / nlohmann parse (200 codes)", "BM_DecodeOrder/200",
                      "BM_NlohmannParse/200", "MB/s", 1e6);
  reporter.PrintRatio("EncodeOrder / nlohmann dump (2 codes)", "BM_EncodeOrder/2",
                      "BM_NlohmannDump/2", "MB/s", 1e6);
  reporter.PrintRatio("EncodeOrder / nlohmann dump (200 codes)", "BM_EncodeOrder/200",
                      "BM_NlohmannDump/200", "MB/s", 1e6);
  benchmark::Shutdown();
  return 0;
}
