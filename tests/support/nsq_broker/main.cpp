// nsq_test_broker: a test nsqd and nsqlookupd on 127.0.0.1 for end-to-end tests.
//   nsq_test_broker [--role both|nsqd|nsqlookupd] [--tcp-port N] [--http-port N]
//                   [--lookupd-port N] [--lookupd-tcp-port N] [--lookupd-tcp-address H:P]...
//                   [--msg-timeout MS] [--max-req-timeout MS] [--max-msg-timeout MS]
//                   [--max-msg-size BYTES] [--time-scale X]
// The default role runs one nsqd and a lookupd that lists it. Role nsqd runs the nsqd alone,
// registering with each --lookupd-tcp-address as nsqd does; role nsqlookupd runs the lookupd
// alone, taking registrations on --lookupd-tcp-port (0 or missing: a free port).
// Ports default to free ones. Once listening it prints one line on stdout, e.g.
//   nsqd_tcp=127.0.0.1:P nsqd_http=127.0.0.1:Q lookupd_http=127.0.0.1:R [lookupd_tcp=...]
// (only the parts of its role) and runs until SIGINT or SIGTERM. Controls: see broker.hpp.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "nsq_broker/broker.hpp"

int main(int argc, char** argv) {
  nsq_test::Nsqd::Options options;
  std::string role = "both";
  uint16_t lookupd_port = 0;
  int lookupd_tcp_port = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--role") {
      role = value;
    } else if (flag == "--tcp-port") {
      options.tcp_port = static_cast<uint16_t>(std::atoi(value));
    } else if (flag == "--http-port") {
      options.http_port = static_cast<uint16_t>(std::atoi(value));
    } else if (flag == "--lookupd-port") {
      lookupd_port = static_cast<uint16_t>(std::atoi(value));
    } else if (flag == "--lookupd-tcp-port") {
      lookupd_tcp_port = std::atoi(value);
    } else if (flag == "--lookupd-tcp-address") {
      options.lookupd_tcp_addresses.push_back(value);
    } else if (flag == "--msg-timeout") {
      options.default_msg_timeout = std::chrono::milliseconds(std::atoll(value));
    } else if (flag == "--max-req-timeout") {
      options.max_req_timeout = std::chrono::milliseconds(std::atoll(value));
    } else if (flag == "--max-msg-timeout") {
      options.max_msg_timeout = std::chrono::milliseconds(std::atoll(value));
    } else if (flag == "--max-msg-size") {
      options.max_msg_size = std::atoll(value);
    } else if (flag == "--time-scale") {
      options.time_scale = std::atof(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (role != "both" && role != "nsqd" && role != "nsqlookupd") {
    std::fprintf(stderr, "unknown role %s\n", role.c_str());
    return 2;
  }
  if (role == "nsqlookupd" && lookupd_tcp_port < 0) lookupd_tcp_port = 0;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the broker's threads inherit the mask

  std::unique_ptr<nsq_test::Nsqd> nsqd;
  std::unique_ptr<nsq_test::Lookupd> lookupd;
  std::string line;
  if (role != "nsqlookupd") {
    nsqd = std::make_unique<nsq_test::Nsqd>(options);
    line += "nsqd_tcp=127.0.0.1:" + std::to_string(nsqd->tcp_port()) +
            " nsqd_http=127.0.0.1:" + std::to_string(nsqd->http_port());
  }
  if (role != "nsqd") {
    lookupd = std::make_unique<nsq_test::Lookupd>(lookupd_port, lookupd_tcp_port);
    if (nsqd) lookupd->AddNsqd(nsqd.get());
    if (!line.empty()) line += " ";
    line += "lookupd_http=" + lookupd->address();
    if (lookupd->tcp_port() != 0) {
      line += " lookupd_tcp=127.0.0.1:" + std::to_string(lookupd->tcp_port());
    }
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  lookupd.reset();  // before the nsqd it may list
  return 0;
}
