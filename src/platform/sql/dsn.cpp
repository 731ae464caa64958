#include "platform/sql/dsn.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "absl/status/status.h"
#include "absl/strings/str_replace.h"

namespace platform::sql {
namespace {

constexpr std::string_view kDefaultPort = "3306";
constexpr std::string_view kDefaultTcpAddress = "127.0.0.1:3306";
constexpr std::string_view kDefaultSocket = "/tmp/mysql.sock";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What an error may quote of a DSN: only text after its last "@", since everything before
// it may be a password (one holding "/", "(" or "@" moves the parts the parse finds).
struct Quoting {
  std::string_view dsn;
  size_t last_at = std::string_view::npos;

  explicit Quoting(std::string_view text) : dsn(text), last_at(text.rfind('@')) {}
  bool Shown(std::string_view part) const {
    return last_at == std::string_view::npos ||
           static_cast<size_t>(part.data() - dsn.data()) > last_at;
  }
};

absl::Status BadValue(std::string_view name, std::string_view value, bool shown) {
  std::string text = "invalid DSN: bad value for " + std::string(name);
  if (shown) text += ": " + std::string(value);
  return absl::InvalidArgumentError(text);
}

absl::StatusOr<std::string> PercentDecode(std::string_view text, bool shown) {
  const auto bad = absl::InvalidArgumentError(
      shown ? "invalid DSN: bad escape in " + std::string(text) : "invalid DSN: bad escape");
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i] == '+' ? ' ' : text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return bad;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return bad;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool HasPort(std::string_view address) {
  const size_t bracket = address.rfind(']');
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (address.front() == '[') return bracket != std::string_view::npos && colon > bracket;
  return true;
}

absl::Status ParseBool(std::string_view name, std::string_view value, bool shown, bool& out) {
  if (value == "true" || value == "1" || value == "True" || value == "TRUE") {
    out = true;
  } else if (value == "false" || value == "0" || value == "False" || value == "FALSE") {
    out = false;
  } else {
    return BadValue(name, value, shown);
  }
  return absl::OkStatus();
}

absl::Status ParseTls(std::string_view value, bool shown, TlsMode& out) {
  if (value == "skip-verify") {
    out = TlsMode::kSkipVerify;
    return absl::OkStatus();
  }
  if (value == "preferred") {
    out = TlsMode::kPreferred;
    return absl::OkStatus();
  }
  bool on = false;
  if (absl::Status s = ParseBool("tls", value, shown, on); !s.ok()) return s;
  out = on ? TlsMode::kVerify : TlsMode::kOff;
  return absl::OkStatus();
}

absl::Status ApplyOption(Dsn& dsn, std::string_view name, std::string_view value, bool shown) {
  auto duration = [&](std::optional<std::chrono::milliseconds>& slot) -> absl::Status {
    auto parsed = ParseDuration(value);
    if (!parsed.ok()) return BadValue(name, value, shown);
    slot = *parsed;
    return absl::OkStatus();
  };
  if (name == "charset") {
    // A list of candidates; the client takes the first.
    dsn.charset = std::string(value.substr(0, value.find(',')));
  } else if (name == "timeout") {
    return duration(dsn.connect_timeout);
  } else if (name == "readTimeout") {
    return duration(dsn.read_timeout);
  } else if (name == "writeTimeout") {
    return duration(dsn.write_timeout);
  } else if (name == "clientFoundRows") {
    return ParseBool(name, value, shown, dsn.client_found_rows);
  } else if (name == "allowCleartextPasswords") {
    return ParseBool(name, value, shown, dsn.allow_cleartext_passwords);
  } else if (name == "tls") {
    return ParseTls(value, shown, dsn.tls);
  }
  return absl::OkStatus();
}

// Calls visit(name, raw value) for each name=value pair of the text after "?".
template <typename Visit>
absl::Status ForEachOption(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    text.remove_prefix(amp == std::string_view::npos ? text.size() : amp + 1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (absl::Status s = visit(pair.substr(0, eq), pair.substr(eq + 1)); !s.ok()) return s;
  }
  return absl::OkStatus();
}

absl::Status ParseOptions(Dsn& dsn, std::string_view text, const Quoting& quoting) {
  return ForEachOption(text, [&dsn, &quoting](std::string_view name, std::string_view raw) {
    const bool shown = quoting.Shown(raw);
    auto value = PercentDecode(raw, shown);
    if (!value.ok()) return value.status();
    if (absl::Status s = ApplyOption(dsn, name, *value, shown); !s.ok()) return s;
    if (!shown) dsn.hidden.push_back(*value);
    dsn.options.emplace_back(std::string(name), *std::move(value));
    return absl::OkStatus();
  });
}

// The text after "?", empty when there is none.
std::string_view OptionsOf(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return {};
  const size_t question = text.find('?', slash);
  return question == std::string_view::npos ? std::string_view() : text.substr(question + 1);
}

// [user[:password]@][protocol[(address)]]
absl::Status ParseServer(Dsn& dsn, std::string_view text, const Quoting& quoting) {
  const size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = text.substr(0, at);
    const size_t colon = credentials.find(':');
    dsn.user = std::string(credentials.substr(0, colon));
    if (colon != std::string_view::npos) dsn.password = std::string(credentials.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  const size_t paren = text.find('(');
  if (paren == std::string_view::npos) {
    dsn.protocol = std::string(text);
    if (!quoting.Shown(text)) dsn.hidden.push_back(dsn.protocol);
    return absl::OkStatus();
  }
  if (text.back() != ')') {
    if (text.substr(paren + 1).find(')') != std::string_view::npos) {
      return absl::InvalidArgumentError("invalid DSN: did you forget to escape a param value?");
    }
    return absl::InvalidArgumentError(
        "invalid DSN: network address not terminated (missing closing brace)");
  }
  dsn.protocol = std::string(text.substr(0, paren));
  dsn.address = std::string(text.substr(paren + 1, text.size() - paren - 2));
  if (!quoting.Shown(text)) dsn.hidden.push_back(dsn.protocol);
  if (!quoting.Shown(text.substr(paren + 1))) {
    dsn.hidden.push_back(dsn.address);
    dsn.hidden.push_back(dsn.Host());
  }
  return absl::OkStatus();
}

void ApplyDefaults(Dsn& dsn) {
  if (dsn.protocol.empty()) dsn.protocol = "tcp";
  if (dsn.protocol == "tcp") {
    if (dsn.address.empty()) {
      dsn.address = std::string(kDefaultTcpAddress);
    } else if (!HasPort(dsn.address)) {
      dsn.address.append(":").append(kDefaultPort);
    }
  } else if (dsn.protocol == "unix" && dsn.address.empty()) {
    dsn.address = std::string(kDefaultSocket);
  }
}

}  // namespace

std::string Dsn::Host() const {
  std::string_view address = this->address;
  const size_t colon = address.rfind(':');
  std::string_view host = colon == std::string_view::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

unsigned Dsn::Port() const {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  unsigned port = 0;
  const char* end = address.data() + address.size();
  auto [ptr, error] = std::from_chars(address.data() + colon + 1, end, port);
  return error == std::errc() && ptr == end ? port : 0;
}

std::string Dsn::Masked(std::string_view message) const {
  std::vector<std::string> secrets = hidden;
  if (!password.empty()) secrets.push_back(password);
  // Longest first, so that no part of a longer secret is left after a shorter one inside it.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string text(message);
  for (const std::string& secret : secrets) {
    if (!secret.empty()) text = absl::StrReplaceAll(text, {{secret, "<hidden>"}});
  }
  return text;
}

absl::StatusOr<Dsn> ParseDsn(std::string_view text) {
  Dsn dsn;
  const Quoting quoting(text);
  if (!text.empty()) {
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) {
      return absl::InvalidArgumentError(
          "invalid DSN: missing the slash separating the database name");
    }
    if (slash > 0) {
      if (absl::Status s = ParseServer(dsn, text.substr(0, slash), quoting); !s.ok()) return s;
    }
    std::string_view tail = text.substr(slash + 1);
    const size_t question = tail.find('?');
    dsn.database = std::string(tail.substr(0, question));
    if (!quoting.Shown(tail)) dsn.hidden.push_back(dsn.database);
    if (question != std::string_view::npos) {
      if (absl::Status s = ParseOptions(dsn, tail.substr(question + 1), quoting); !s.ok()) {
        return s;
      }
    }
  }
  ApplyDefaults(dsn);
  return dsn;
}

absl::Status CheckTlsOption(std::string_view text) {
  const Quoting quoting(text);
  return ForEachOption(OptionsOf(text), [&quoting](std::string_view name, std::string_view raw) {
    if (name != "tls") return absl::OkStatus();
    const bool shown = quoting.Shown(raw);
    auto value = PercentDecode(raw, shown);
    if (!value.ok()) return value.status();
    TlsMode mode;
    return ParseTls(*value, shown, mode);
  });
}

absl::StatusOr<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const auto bad = absl::InvalidArgumentError("invalid duration " + std::string(text));
  if (text.empty()) return bad;
  double total_ms = 0;
  while (!text.empty()) {
    size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    double number = 0;
    if (n == 0) return bad;
    auto [ptr, error] = std::from_chars(text.data(), text.data() + n, number);
    if (error != std::errc() || ptr != text.data() + n) return bad;
    text.remove_prefix(n);
    size_t u = 0;
    while (u < text.size() && !((text[u] >= '0' && text[u] <= '9') || text[u] == '.')) ++u;
    const std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    double scale = 0;
    if (unit == "ns") {
      scale = 1e-6;
    } else if (unit == "us" || unit == "\xC2\xB5s") {
      scale = 1e-3;
    } else if (unit == "ms") {
      scale = 1;
    } else if (unit == "s") {
      scale = 1e3;
    } else if (unit == "m") {
      scale = 60e3;
    } else if (unit == "h") {
      scale = 3600e3;
    } else {
      return bad;
    }
    total_ms += number * scale;
  }
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(total_ms)));
}

}  // namespace platform::sql
