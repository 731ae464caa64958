#include "common/metrics/metrics.hpp"

#include <prometheus/histogram.h>

namespace tavrin::metrics {
namespace {

// Names of the gRPC status codes, by their number.
constexpr std::array<const char*, 17> kCodeNames = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

constexpr std::array<const char*, kOutsideCalls> kOutsideCallNames = {
    "getEduOutline", "findEduPack", "getSsoUser", "createEduDefaultClass", "addPellumStudent"};

constexpr std::array<const char*, kGrpcMethods> kGrpcMethodNames = {
    "AddUserCourse", "GetUserCourse", "GetUserCourseBySsoId"};

// An order and an outside call take milliseconds to seconds; a gRPC call, tens of
// microseconds to a second.
const prometheus::Histogram::BucketBoundaries kCallBuckets = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30};
const prometheus::Histogram::BucketBoundaries kGrpcBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5};

NsqMessages MessagesOf(prometheus::Registry& registry) {
  auto& family = prometheus::BuildCounter()
                     .Name("tavrin_nsq_messages_total")
                     .Help("Order messages by how their handling ended.")
                     .Register(registry);
  return {family.Add({{"outcome", "finished"}}), family.Add({{"outcome", "requeued"}}),
          family.Add({{"outcome", "given_up"}}), family.Add({{"outcome", "dead_lettered"}}),
          family.Add({{"outcome", "over_attempts"}}), family.Add({{"outcome", "oversized"}}),
          family.Add({{"outcome", "taken_back"}})};
}

}  // namespace

GrpcMethodMetrics::GrpcMethodMetrics(std::string method, prometheus::Histogram& seconds,
                                     prometheus::Family<prometheus::Counter>& requests)
    : method_(std::move(method)), seconds_(seconds), requests_(requests) {}

void GrpcMethodMetrics::Observe(int code, double seconds) {
  seconds_.Observe(seconds);
  Requests(code).Increment();
}

prometheus::Counter& GrpcMethodMetrics::Requests(int code) {
  const size_t slot = code >= 0 && code < kCodes ? static_cast<size_t>(code) : 2;  // UNKNOWN
  if (prometheus::Counter* known = by_code_[slot].load(std::memory_order_acquire)) return *known;
  std::lock_guard lock(adding_);
  prometheus::Counter& added = requests_.Add({{"method", method_}, {"code", kCodeNames[slot]}});
  by_code_[slot].store(&added, std::memory_order_release);
  return added;
}

Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      messages_(MessagesOf(*registry_)),
      order_seconds_(prometheus::BuildHistogram()
                         .Name("tavrin_order_seconds")
                         .Help("Time to handle one order message.")
                         .Register(*registry_)
                         .Add({}, kCallBuckets)),
      status_publish_failures_(prometheus::BuildCounter()
                                   .Name("tavrin_status_publish_failures_total")
                                   .Help("Order-status messages that could not be published.")
                                   .Register(*registry_)
                                   .Add({})) {
  auto& outside_seconds = prometheus::BuildHistogram()
                              .Name("tavrin_outside_call_seconds")
                              .Help("Time of one call to an outside service.")
                              .Register(*registry_);
  auto& outside_failures = prometheus::BuildCounter()
                               .Name("tavrin_outside_call_failures_total")
                               .Help("Calls to an outside service that failed.")
                               .Register(*registry_);
  for (size_t i = 0; i < kOutsideCalls; ++i) {
    outside_seconds_[i] = &outside_seconds.Add({{"call", kOutsideCallNames[i]}}, kCallBuckets);
    outside_failures_[i] = &outside_failures.Add({{"call", kOutsideCallNames[i]}});
  }
  auto& grpc_seconds = prometheus::BuildHistogram()
                           .Name("tavrin_grpc_request_seconds")
                           .Help("Time of one gRPC call.")
                           .Register(*registry_);
  auto& grpc_requests = prometheus::BuildCounter()
                            .Name("tavrin_grpc_requests_total")
                            .Help("gRPC calls by method and status code.")
                            .Register(*registry_);
  for (size_t i = 0; i < kGrpcMethods; ++i) {
    grpc_[i] = std::make_unique<GrpcMethodMetrics>(
        kGrpcMethodNames[i], grpc_seconds.Add({{"method", kGrpcMethodNames[i]}}, kGrpcBuckets),
        grpc_requests);
  }
}

Metrics& Process() {
  static auto* metrics = new Metrics;
  return *metrics;
}

OutsideCallScope::~OutsideCallScope() {
  Metrics& metrics = Process();
  metrics.OutsideCallSeconds(call_).Observe(watch_.Seconds());
  if (!succeeded_) metrics.OutsideCallFailures(call_).Increment();
}

}  // namespace tavrin::metrics
