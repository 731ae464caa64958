#include "support/admin_probe/admin_probe.hpp"

#include <dirent.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace tavrin::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Inodes of the sockets in the LISTEN state (0A) of a /proc/net/tcp table.
std::set<std::string> ListeningInodes(const std::string& table) {
  std::set<std::string> inodes;
  std::istringstream lines(ReadFile(table));
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A") inodes.insert(inode);
  }
  return inodes;
}

// Inodes of the sockets that process `pid` holds ("socket:[12345]" links in its fd table).
std::set<std::string> SocketInodes(const std::string& pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + pid + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return inodes;
  while (const dirent* entry = readdir(dir)) {
    char target[256];
    const std::string link = fds + "/" + entry->d_name;
    const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string text(target, static_cast<size_t>(length));
    if (text.starts_with("socket:[")) inodes.insert(text.substr(8, text.size() - 9));
  }
  closedir(dir);
  return inodes;
}

}  // namespace

std::optional<AdminAnswer> AdminGet(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  auto result = client.Get(path);
  if (!result) return std::nullopt;
  return AdminAnswer{result->status, result->body, result->get_header_value("Content-Type")};
}

absl::StatusOr<Samples> ParseExposition(const std::string& text) {
  char input[] = "/tmp/tavrin-exposition-XXXXXX";
  const int fd = mkstemp(input);
  if (fd < 0) return absl::InternalError("mkstemp failed");
  (void)!write(fd, text.data(), text.size());
  close(fd);
  const std::string command =
      std::string("/usr/bin/python3 ") + TAVRIN_PARSE_EXPOSITION + " < " + input + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  const int status = pclose(pipe);
  unlink(input);
  if (status != 0) return absl::InvalidArgumentError("the exposition parser refused: " + output);
  Samples samples;
  const nlohmann::json parsed = nlohmann::json::parse(output);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) samples[it.key()] = it->get<double>();
  return samples;
}

absl::StatusOr<Samples> Scrape(int port) {
  const auto answer = AdminGet(port, "/metrics");
  if (!answer) return absl::UnavailableError("no answer from /metrics");
  if (answer->status != 200) return absl::UnavailableError("/metrics answered " + answer->body);
  return ParseExposition(answer->body);
}

double Value(const Samples& samples, const std::string& key) {
  const auto found = samples.find(key);
  return found == samples.end() ? -1 : found->second;
}

int ListeningSockets(pid_t pid) {
  std::set<std::string> listening = ListeningInodes("/proc/net/tcp");
  listening.merge(ListeningInodes("/proc/net/tcp6"));
  const std::set<std::string> inherited = SocketInodes("self");
  int count = 0;
  for (const std::string& inode : SocketInodes(std::to_string(pid))) {
    if (listening.count(inode) > 0 && inherited.count(inode) == 0) ++count;
  }
  return count;
}

}  // namespace tavrin::testing
