// The NSQ client against the least a program can do with the same protocol, both through
// the same in-process test broker on loopback, in the same run:
//   - producer: synchronous PUB round trips (Producer::Publish vs a blocking socket that
//     writes PUB and reads the OK frame);
//   - consumer: messages handled per second with max in flight 1 (Consumer with its handler
//     thread vs a blocking socket that reads each message and writes FIN).
// Prints the two ratios at the end; a ratio near 1 means the client adds little. The client
// pays two thread hand-offs per exchange that the raw loops do not (caller -> socket thread
// -> caller; socket thread -> handler thread -> socket thread), so on a loaded machine the
// ratios mostly measure scheduling latency.
#include <benchmark/benchmark.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>

#include "nsq_broker/broker.hpp"
#include "platform/nsq/consumer.hpp"
#include "platform/nsq/producer.hpp"
#include "platform/nsq/protocol.hpp"
#include "ratio_reporter.hpp"

namespace {

using asio::ip::tcp;
constexpr int kBatch = 1000;
const std::string kBody(100, 'x');

class RawSocket {
 public:
  explicit RawSocket(uint16_t port) : socket_(context_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
    Write(std::string(platform::nsq::kMagicV2) +
          platform::nsq::command::Identify(platform::nsq::IdentifyBody(platform::nsq::Config{})));
    ReadFrame();
  }
  void Write(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  const std::string& ReadFrame() {
    char head[4];
    asio::read(socket_, asio::buffer(head));
    const auto* b = reinterpret_cast<const unsigned char*>(head);
    frame_.resize((size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3]);
    asio::read(socket_, asio::buffer(frame_));
    return frame_;
  }

 private:
  asio::io_context context_;
  tcp::socket socket_;
  std::string frame_;
};

void BM_ProducerPublish(benchmark::State& state) {
  nsq_test::Nsqd nsqd;
  platform::nsq::EventLoop loop;
  auto producer = platform::nsq::Producer::Create(nsqd.tcp_address(), {}, &loop);
  (*producer)->SetLogger(nullptr);
  for (auto _ : state) {
    if (!(*producer)->Publish("bench", kBody).ok()) state.SkipWithError("publish failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawPublish(benchmark::State& state) {
  nsq_test::Nsqd nsqd;
  RawSocket socket(nsqd.tcp_port());
  const std::string pub = platform::nsq::command::Publish("bench", kBody);
  for (auto _ : state) {
    socket.Write(pub);
    if (socket.ReadFrame().size() != 6) state.SkipWithError("no OK");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ConsumerMessages(benchmark::State& state) {
  nsq_test::Nsqd nsqd;
  nsq_test::Lookupd lookupd;
  lookupd.AddNsqd(&nsqd);
  nsqd.Publish("bench", kBody);  // creates the topic for the lookup
  platform::nsq::EventLoop loop;
  auto consumer = platform::nsq::Consumer::Create("bench", "ch", {}, &loop);
  (*consumer)->SetLogger(nullptr);
  std::mutex mutex;
  std::condition_variable changed;
  int handled = 0;
  (*consumer)->AddHandler([&](const platform::nsq::Message&) {
    {
      std::lock_guard lock(mutex);
      ++handled;
    }
    changed.notify_one();
    return absl::OkStatus();
  });
  (void)(*consumer)->ConnectToNSQLookupd(lookupd.address());
  for (auto _ : state) {
    int target;
    {
      std::lock_guard lock(mutex);
      target = handled + kBatch;
    }
    nsqd.Publish("bench", kBody, 0, kBatch);
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return handled >= target; });
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  (*consumer)->Stop();
}

void BM_RawConsume(benchmark::State& state) {
  nsq_test::Nsqd nsqd;
  RawSocket socket(nsqd.tcp_port());
  socket.Write("SUB bench ch\nRDY 1\n");
  socket.ReadFrame();
  for (auto _ : state) {
    nsqd.Publish("bench", kBody, 0, kBatch);
    for (int i = 0; i < kBatch; ++i) {
      const std::string& frame = socket.ReadFrame();
      platform::nsq::MessageId id;
      frame.copy(id.data(), id.size(), 4 + 10);
      socket.Write(platform::nsq::command::Finish(id));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_ProducerPublish)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawPublish)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_ConsumerMessages)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_RawConsume)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter("items_per_second");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatio > 1 means faster than the raw-socket loop.\n");
  reporter.PrintRatio("Producer PUB round trips / raw",
                      "BM_ProducerPublish/min_time:1.000/real_time",
                      "BM_RawPublish/min_time:1.000/real_time", "/s");
  reporter.PrintRatio("Consumer messages / raw", "BM_ConsumerMessages/min_time:1.000/real_time",
                      "BM_RawConsume/min_time:1.000/real_time", "/s");
  return 0;
}
