/*
 * Checks a listen address by hand and then tries it with one real bind. ParseListenAddress cuts
 * the text into host and port, has the port checked, and puts the "listen tcp" prefix before
 * whichever step failed. ProbeListen starts from that result, so the resolver sees a port already
 * known to be in range, and its errors carry the same prefix.
 */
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
absl::StatusOr<int> ParsePort(const std::string& port) {
  constexpr int kMaxPort = 65535;
  if (port.empty()) return absl::InvalidArgumentError("missing port in address");
  const absl::Status invalid = absl::InvalidArgumentError("address " + port + ": invalid port");
  int value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return invalid;
    value = value * 10 + (c - '0');
    // Checked after each digit, so value never passes 65535 * 10 + 9 = 655359 and a long run of
    // digits cannot overflow the int.
    if (value > kMaxPort) return invalid;
  }
  return value;
}

struct HostAndPort {
  std::string host;
  std::string port;
};

absl::StatusOr<HostAndPort> Split(const std::string& address) {
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string::npos) return absl::InvalidArgumentError("missing ']' in address");
    if (close + 1 == address.size() || address[close + 1] != ':') {
      return absl::InvalidArgumentError("missing port in address");
    }
    // For "[::1]:80" close is 4: the host is the 3 characters from 1, "::1", and the port starts
    // at 6.
    return HostAndPort{address.substr(1, close - 1), address.substr(close + 2)};
  }
  // Cutting at the last colon leaves "::1" as the host of "::1:80", and the colon still in it is
  // what gets the address refused below.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return absl::InvalidArgumentError("missing port in address");
  HostAndPort parts{address.substr(0, colon), address.substr(colon + 1)};
  if (parts.host.find(':') != std::string::npos) {
    return absl::InvalidArgumentError("too many colons in address");
  }
  if (parts.host.find_first_of("[]") != std::string::npos) {
    return absl::InvalidArgumentError("unexpected bracket in address");
  }
  return parts;
}

}  // namespace

absl::StatusOr<ListenAddress> ParseListenAddress(const std::string& address) {
  const std::string where = "listen tcp " + address + ": ";
  absl::StatusOr<HostAndPort> parts = Split(address);
  absl::StatusOr<int> port =
      parts.ok() ? ParsePort(parts->port) : absl::StatusOr<int>(parts.status());
  if (!port.ok()) return absl::InvalidArgumentError(where + std::string(port.status().message()));
  // A good port implies good parts, since failed parts were turned into a failed port above.
  return ListenAddress{std::move(parts->host), *port};
}

void SetExclusiveListenerOptions(int fd) {
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

absl::Status ProbeListen(const std::string& address) {
  const absl::StatusOr<ListenAddress> parsed = ParseListenAddress(address);
  if (!parsed.ok()) return parsed.status();
  const std::string where = "listen tcp " + address + ": ";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(parsed->port);
  // An empty host is passed as null, which together with AI_PASSIVE gives the wildcard address.
  if (const int rc = getaddrinfo(parsed->host.empty() ? nullptr : parsed->host.c_str(),
                                 port.c_str(), &hints, &found);
      rc != 0) {
    return absl::InvalidArgumentError(where + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return absl::UnavailableError(where + "socket: " + std::strerror(errno));
  // SO_REUSEADDR has to be set before bind to have an effect on it.
  SetExclusiveListenerOptions(fd);
  std::string failure;
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    // The text is made here, before close, which may change errno.
    failure = where + "bind: " + std::strerror(errno);
  } else if (listen(fd, 1) != 0) {
    failure = where + "listen: " + std::strerror(errno);
  }
  close(fd);
  return failure.empty() ? absl::OkStatus() : absl::UnavailableError(failure);
}

}  // namespace platform::admin
