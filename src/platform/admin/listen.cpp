#include "platform/admin/listen.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::admin {
namespace {

// A listen port is decimal digits only, 0 to 65535: the resolver would wrap a larger
// number around to another port and skip a leading blank.
absl::Status CheckPort(const std::string& port) {
  constexpr unsigned kMaxPort = 65535;
  const absl::Status invalid = absl::InvalidArgumentError("address " + port + ": invalid port");
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return invalid;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kMaxPort) return invalid;
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status ProbeListen(const std::string& address) {
  const std::string where = "listen tcp " + address + ": ";
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(where + "missing port in address");
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = address.substr(colon + 1);
  if (const absl::Status valid = CheckPort(port); !valid.ok()) {
    return absl::InvalidArgumentError(where + std::string(valid.message()));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return absl::InvalidArgumentError(where + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return absl::UnavailableError(where + "socket: " + std::strerror(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::string failure;
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    failure = where + "bind: " + std::strerror(errno);
  } else if (listen(fd, 1) != 0) {
    failure = where + "listen: " + std::strerror(errno);
  }
  close(fd);
  return failure.empty() ? absl::OkStatus() : absl::UnavailableError(failure);
}

}  // namespace platform::admin
