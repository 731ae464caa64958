// nsq_test_broker: a test nsqd and nsqlookupd on 127.0.0.1 for end-to-end tests.
//   nsq_test_broker [--tcp-port N] [--http-port N] [--lookupd-port N] [--time-scale X]
//                   [--msg-timeout MS]
// Ports default to free ones. Once listening it prints one line on stdout:
//   nsqd_tcp=127.0.0.1:P nsqd_http=127.0.0.1:Q lookupd_http=127.0.0.1:R
// and runs until SIGINT or SIGTERM. Controls: see nsq_broker/broker.hpp.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nsq_broker/broker.hpp"

int main(int argc, char** argv) {
  nsq_test::Nsqd::Options options;
  uint16_t lookupd_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--tcp-port") {
      options.tcp_port = static_cast<uint16_t>(std::atoi(value));
    } else if (flag == "--http-port") {
      options.http_port = static_cast<uint16_t>(std::atoi(value));
    } else if (flag == "--lookupd-port") {
      lookupd_port = static_cast<uint16_t>(std::atoi(value));
    } else if (flag == "--msg-timeout") {
      options.default_msg_timeout = std::chrono::milliseconds(std::atoll(value));
    } else if (flag == "--time-scale") {
      options.time_scale = std::atof(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the broker's threads inherit the mask

  nsq_test::Nsqd nsqd(options);
  nsq_test::Lookupd lookupd(lookupd_port);
  lookupd.AddNsqd(&nsqd);
  std::printf("nsqd_tcp=127.0.0.1:%u nsqd_http=127.0.0.1:%u lookupd_http=127.0.0.1:%u\n",
              nsqd.tcp_port(), nsqd.http_port(), lookupd.http_port());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
