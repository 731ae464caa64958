// Standalone recording HTTP fake; see http_fake.hpp for the control interface.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/http_fake/http_fake.hpp"

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::stoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: http_fake_server [--port N]\n");
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask

  tavrin::testing::HttpFake fake(port);
  std::printf("127.0.0.1:%d\n", fake.port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
