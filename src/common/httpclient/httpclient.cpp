#include "common/httpclient/httpclient.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace tavrin::httpclient {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void AppendFormEscaped(std::string& out, std::string_view text) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The body of one reply as it is read, held to the client's bound.
struct BodySink {
  std::string* body = nullptr;
  size_t limit = 0;
  bool too_large = false;
};

// Refusing the bytes makes libcurl end the transfer at once and drop the connection, so
// a reply past the bound is never read to its end.
size_t AppendBody(char* data, size_t size, size_t count, void* userdata) {
  auto& sink = *static_cast<BodySink*>(userdata);
  const size_t bytes = size * count;
  if (bytes > sink.limit - sink.body->size()) {
    sink.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  sink.body->append(data, bytes);
  return bytes;
}

// libcurl sends a request again by itself when a kept-alive connection dies before any
// answer, POST included, up to five times. It must start each request only once here: a
// POST that reached the service may have done its work, so only the client may decide to
// send again. Called before each start; the count is the perform's.
int StartOnce(void* starts, char*, char*, int, int) {
  return ++*static_cast<int*>(starts) == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Whether the perform's kept-alive connection died before any answer: libcurl wanted a
// second start, or, having counted five such deaths on the handle (a count it keeps
// across transfers), gave up at once with a send or receive error.
bool DiedUnanswered(CURL* curl, CURLcode code, int starts) {
  if (starts > 1) return true;
  long connects = 0;
  long header_bytes = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &header_bytes);
  return (code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR) && connects == 0 &&
         header_bytes == 0;
}

// A GET, which this client sends without a body, may reach the service twice unharmed.
bool IsReplayable(const Request& request) { return request.method == "GET"; }

std::string CallError(const Request& request, std::string_view reason) {
  std::string text = request.method + " \"" + request.url + "\": ";
  text += reason;
  return text;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Headers = std::unique_ptr<curl_slist, SlistDeleter>;

Headers BuildHeaders(const Request& request) {
  // An empty value removes a header libcurl would add by itself.
  curl_slist* list = curl_slist_append(nullptr, "Accept:");
  list = curl_slist_append(list, "Expect:");
  for (const auto& [name, value] : request.headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  return Headers(list);
}

}  // namespace

std::string EncodeQuery(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    AppendFormEscaped(out, name);
    out += '=';
    AppendFormEscaped(out, value);
  }
  return out;
}

absl::StatusOr<std::string> WithQuery(std::string_view address, const Params& params) {
  const std::string url(address);
  CURLU* parsed = curl_url();
  const CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) {
    return absl::InvalidArgumentError("parse \"" + url + "\": " + curl_url_strerror(code));
  }
  if (params.empty()) return url;
  const size_t fragment = std::min(url.find('#'), url.size());
  const size_t question = url.find('?');
  std::string out = url.substr(0, fragment);
  if (question >= fragment) {
    out += '?';
  } else if (question + 1 < fragment) {
    out += '&';
  }
  out += EncodeQuery(params);
  out.append(url, fragment);
  return out;
}

// Connections are kept by long-lived easy handles that callers borrow one at a time: the
// shared connection cache of libcurl is not safe across threads, so only cookies, DNS and
// TLS sessions go through the share handle.
class Client::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {
    GlobalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~Impl() {
    for (const std::unique_ptr<Handle>& handle : idle_) curl_easy_cleanup(handle->curl);
    curl_share_cleanup(share_);
  }

  absl::StatusOr<Response> Do(const Request& request) {
    std::unique_ptr<Handle> handle = Borrow();
    absl::StatusOr<Response> result = Send(*handle, request);
    GiveBack(std::move(handle));
    return result;
  }

 private:
  // An easy handle with the settings every request shares, kept for its open connections.
  struct Handle {
    CURL* curl = nullptr;
    char error[CURL_ERROR_SIZE] = {};
  };

  // One attempt; a second only for a replayable request whose kept-alive connection died
  // before any answer (the dead connection is gone by then, so it goes out on another),
  // within what is left of the call's time.
  absl::StatusOr<Response> Send(Handle& handle, const Request& request) {
    const auto deadline = std::chrono::steady_clock::now() + options_.timeout;
    bool unanswered = false;
    absl::StatusOr<Response> result = Perform(handle, request, unanswered);
    if (!unanswered || !IsReplayable(request)) return result;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return result;
    SetTimeout(handle.curl, left);
    result = Perform(handle, request, unanswered);
    SetTimeout(handle.curl, options_.timeout);
    return result;
  }

  // Sends the request once; `unanswered` tells whether its kept-alive connection died
  // before any answer.
  absl::StatusOr<Response> Perform(Handle& handle, const Request& request, bool& unanswered) {
    Response response;
    BodySink sink{&response.body, options_.max_reply_bytes};
    int starts = 0;
    const CURLcode code = Transfer(handle, request, sink, starts);
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return absl::ResourceExhaustedError(CallError(
          request, "reply larger than " + std::to_string(options_.max_reply_bytes) + " bytes"));
    }
    unanswered = code != CURLE_OK && DiedUnanswered(handle.curl, code, starts);
    if (unanswered) {
      return absl::UnavailableError(CallError(request, "connection died before any reply"));
    }
    if (code != CURLE_OK) {
      return absl::UnavailableError(
          CallError(request, handle.error[0] != '\0' ? handle.error : curl_easy_strerror(code)));
    }
    curl_easy_getinfo(handle.curl, CURLINFO_RESPONSE_CODE, &response.status);
    if (IsRedirect(response.status)) {
      return absl::FailedPreconditionError(CallError(request, "auto redirect is disabled"));
    }
    return response;
  }

  // Sets the request on the handle, performs it and takes it off again.
  CURLcode Transfer(Handle& handle, const Request& request, BodySink& sink, int& starts) {
    CURL* curl = handle.curl;
    handle.error[0] = '\0';
    const Headers headers = BuildHeaders(request);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &starts);
    if (request.method == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(
        curl, CURLOPT_CUSTOMREQUEST,
        request.method == "GET" || request.method == "POST" ? nullptr : request.method.c_str());
    const CURLcode code = curl_easy_perform(curl);
    // Nothing of this request may outlive it inside the handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
    return code;
  }

  static void SetTimeout(CURL* curl, std::chrono::milliseconds timeout) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }

  std::unique_ptr<Handle> NewHandle() {
    auto handle = std::make_unique<Handle>();
    CURL* curl = handle->curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    SetTimeout(curl, options_.timeout);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options_.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_SHARE, share_);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // in-memory cookie engine
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &StartOnce);
    // A Content-Length past the bound is refused before any of the body is read.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(options_.max_reply_bytes));
    return handle;
  }

  std::unique_ptr<Handle> Borrow() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<Handle> handle = std::move(idle_.back());
        idle_.pop_back();
        return handle;
      }
    }
    return NewHandle();
  }

  void GiveBack(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(idle_mutex_);
    idle_.push_back(std::move(handle));
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->share_locks_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->share_locks_[data].unlock();
  }

  const Options options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::mutex idle_mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

void GlobalInit() {
  static std::once_flag done;
  std::call_once(done, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

Client::Client(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Client::~Client() = default;

absl::StatusOr<Response> Client::Do(const Request& request) const { return impl_->Do(request); }

Client& Shared() {
  // Never destroyed: calls may still be running on other threads while the process exits.
  static Client* const client = new Client();
  return *client;
}

}  // namespace tavrin::httpclient
