#pragma once

// tavrin's own metrics: the named families, resolved once, so that a hook on a hot path
// is one increment or observation on a ready reference (no name or label lookup per call).

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tavrin::metrics {

// Measures the time from its construction.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// tavrin_nsq_messages_total by outcome.
struct NsqMessages {
  prometheus::Counter& finished;
  prometheus::Counter& requeued;
  prometheus::Counter& given_up;       // finished after its last try failed
  prometheus::Counter& dead_lettered;  // set aside for an operator
  prometheus::Counter& over_attempts;  // finished unhandled: delivered too many times
  prometheus::Counter& oversized;      // finished unread: above the client's frame limit
  prometheus::Counter& taken_back;     // a delivery nsqd took back (besides its own outcome)
};

enum class OutsideCall : size_t {
  kGetEduOutline,
  kFindEduPack,
  kGetSsoUser,
  kCreateEduDefaultClass,
  kAddPellumStudent,
};
inline constexpr size_t kOutsideCalls = 5;

enum class GrpcMethod : size_t { kAddUserCourse, kGetUserCourse, kGetUserCourseBySsoId };
inline constexpr size_t kGrpcMethods = 3;

// tavrin_grpc_request_seconds and tavrin_grpc_requests_total of one method. The counter
// of a status code is made the first time that code is seen.
class GrpcMethodMetrics {
 public:
  GrpcMethodMetrics(std::string method, prometheus::Histogram& seconds,
                    prometheus::Family<prometheus::Counter>& requests);
  void Observe(int code, double seconds);

 private:
  static constexpr int kCodes = 17;  // OK .. UNAUTHENTICATED

  prometheus::Counter& Requests(int code);

  std::string method_;
  prometheus::Histogram& seconds_;
  prometheus::Family<prometheus::Counter>& requests_;
  std::array<std::atomic<prometheus::Counter*>, kCodes> by_code_{};
  std::mutex adding_;
};

// Every family of the process, in one registry.
class Metrics {
 public:
  Metrics();

  const std::shared_ptr<prometheus::Registry>& Registry() const { return registry_; }

  NsqMessages& Messages() { return messages_; }
  prometheus::Histogram& OrderSeconds() { return order_seconds_; }
  prometheus::Histogram& OutsideCallSeconds(OutsideCall call) {
    return *outside_seconds_[static_cast<size_t>(call)];
  }
  prometheus::Counter& OutsideCallFailures(OutsideCall call) {
    return *outside_failures_[static_cast<size_t>(call)];
  }
  prometheus::Counter& StatusPublishFailures() { return status_publish_failures_; }
  GrpcMethodMetrics& Grpc(GrpcMethod method) { return *grpc_[static_cast<size_t>(method)]; }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  NsqMessages messages_;
  prometheus::Histogram& order_seconds_;
  std::array<prometheus::Histogram*, kOutsideCalls> outside_seconds_{};
  std::array<prometheus::Counter*, kOutsideCalls> outside_failures_{};
  prometheus::Counter& status_publish_failures_;
  std::array<std::unique_ptr<GrpcMethodMetrics>, kGrpcMethods> grpc_;
};

// The process-wide families; made on first use and never destroyed.
Metrics& Process();

// Times one outside call: its duration is observed when the scope ends, and the call
// counts as failed unless Done saw a success (an early return is a failure too).
class OutsideCallScope {
 public:
  explicit OutsideCallScope(OutsideCall call) : call_(call) {}
  ~OutsideCallScope();
  OutsideCallScope(const OutsideCallScope&) = delete;
  OutsideCallScope& operator=(const OutsideCallScope&) = delete;

  // Passes the call's result (a Status or StatusOr) through, noting whether it failed.
  template <typename Result>
  Result&& Done(Result&& result) {
    succeeded_ = result.ok();
    return std::forward<Result>(result);
  }

 private:
  OutsideCall call_;
  Stopwatch watch_;
  bool succeeded_ = false;
};

// Times one gRPC call of `method` and counts it under the status code it ends with.
class GrpcCallScope {
 public:
  explicit GrpcCallScope(GrpcMethod method) : metrics_(Process().Grpc(method)) {}
  template <typename Status>
  Status Done(Status status) {
    metrics_.Observe(static_cast<int>(status.error_code()), watch_.Seconds());
    return status;
  }

 private:
  GrpcMethodMetrics& metrics_;
  Stopwatch watch_;
};

}  // namespace tavrin::metrics
