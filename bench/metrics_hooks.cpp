// The cost of the metric hooks as the hot paths run them: one gRPC call (a timed scope
// counted by method and code), one order (its histogram and outcome counter, plus the
// five timed outside calls), and one scrape of everything. Run with --benchmark_threads
// style contention through the *Threads variants.
#include <benchmark/benchmark.h>

#include "absl/status/status.h"
#include "common/metrics/metrics.hpp"
#include "common/metrics/sources.hpp"
#include "platform/admin/collectors.hpp"

namespace {

using tavrin::metrics::GrpcCallScope;
using tavrin::metrics::GrpcMethod;
using tavrin::metrics::OutsideCall;
using tavrin::metrics::OutsideCallScope;

// Stands in for grpc::Status: the hook only asks for the code.
struct Status {
  int code = 0;
  int error_code() const { return code; }
};

void BM_GrpcCallHook(benchmark::State& state) {
  tavrin::metrics::Process();
  for (auto _ : state) {
    GrpcCallScope measured(GrpcMethod::kGetUserCourse);
    benchmark::DoNotOptimize(measured.Done(Status{0}));
  }
}
BENCHMARK(BM_GrpcCallHook);
BENCHMARK(BM_GrpcCallHook)->Threads(2)->UseRealTime();
BENCHMARK(BM_GrpcCallHook)->Threads(8)->UseRealTime();

void BM_OrderHooks(benchmark::State& state) {
  auto& metrics = tavrin::metrics::Process();
  for (auto _ : state) {
    const tavrin::metrics::Stopwatch watch;
    for (const OutsideCall call :
         {OutsideCall::kGetEduOutline, OutsideCall::kFindEduPack, OutsideCall::kGetSsoUser,
          OutsideCall::kCreateEduDefaultClass, OutsideCall::kAddPellumStudent}) {
      OutsideCallScope measured(call);
      benchmark::DoNotOptimize(measured.Done(absl::OkStatus()));
    }
    metrics.OrderSeconds().Observe(watch.Seconds());
    metrics.Messages().finished.Increment();
  }
}
BENCHMARK(BM_OrderHooks);
BENCHMARK(BM_OrderHooks)->Threads(4)->UseRealTime();

void BM_Scrape(benchmark::State& state) {
  const auto sources = tavrin::metrics::AllSources({});
  for (auto _ : state) benchmark::DoNotOptimize(platform::admin::TextExposition(sources));
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
