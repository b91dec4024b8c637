#include "backend/httpclient/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "backend/httpclient/transfer_setup.h"
#include "backend/httpclient/transport_error.h"
#include "backend/httpclient/url.h"
#include "base/core_mask.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/pages.h"
#include "base/strings.h"
#include "base/timer.h"

namespace backend::httpclient {

namespace {

// Bounds every wait inside a transfer, so that an end of the context is noticed even if the
// wake-up got lost; the wake-up itself makes the usual reaction immediate.
constexpr int kPollMillis = 50;
// Connecting is limited by the request context only; curl's own default would cut it at 300 s.
constexpr long kNoConnectLimitMillis = 0x7fffffffL;
// One connection per engine: the pool's limits count engines, so they count connections too.
constexpr long kConnectionsPerEngine = 1;
constexpr size_t kBodySlack = 64;
// Reads of this size (as the curl tool makes them) keep the calls per large answer few, and the
// buffer stays below the size the allocator maps on its own; the default of 16 KiB costs a
// callback, a poll and a buffer append per 16 KiB.
constexpr long kReceiveBufferBytes = 100L << 10;
// Bodies that announce their length get their buffer at once, up to this size.
constexpr int64_t kMaxReserve = int64_t{256} << 20;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Loopback is never sent through a proxy, whatever the environment says about other hosts.
std::string NoProxyList() {
  std::string list;
  // The first variable that is set and not empty wins, lower case before upper; the two are not
  // merged.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = v;
      break;
    }
  }
  // A lone asterisk already turns the proxy off for every host, and curl honours it only when it
  // stands alone, so nothing may be appended.
  if (list == "*") return list;
  if (!list.empty()) list += ',';
  list += "localhost,127.0.0.1,::1";
  return list;
}

// A transfer's state between curl's callbacks.
struct Transfer {
  Response response;
  bool head_done = false;
  // Maps the pages of a large fresh body buffer in one go, not one fault per page as the body
  // arrives, in parts on several threads beside the receiving: faulting in and clearing fresh
  // pages is most of the cost of receiving a large body, and done in the callback it held the
  // receiving up while the sender's writes waited. Joined when the transfer ends; the buffer is
  // the body's, which outlives it.
  std::jthread prefaulting;

  void Prefault() {
    // Smaller buffers come from the heaps, whose pages are mostly mapped already.
    constexpr size_t kMinBytes = size_t{8} << 20;
    constexpr size_t kBytesPerThread = size_t{8} << 20;
    constexpr size_t kMaxThreads = 4;
    std::string& buffer = response.body;
    if (buffer.capacity() < kMinBytes) return;
    if (prefaulting.joinable()) prefaulting.join();  // an earlier head's buffer
    base::LeaveCore();  // the thread beside this one is not to queue for its core
    try {
      prefaulting = std::jthread([data = buffer.data(), bytes = buffer.capacity()] {
        base::PopulatePages(data, bytes, kBytesPerThread, kMaxThreads);
      });
    } catch (const std::system_error&) {
      // No thread to be had: the writes fault the pages in.
    }
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Response& r = t->response;
  if (line.substr(0, 5) == "HTTP/") {
    // A new head: an interim answer or a redirect came before.
    r.header = Header();
    r.body.clear();
    t->head_done = false;
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    r.status = std::string(rest);
    r.status_code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      r.status_code = r.status_code * 10 + (rest[i] - '0');
    }
    return n;
  }
  if (line.empty()) {
    bool followed = (r.status_code == 301 || r.status_code == 302 || r.status_code == 303 ||
                     r.status_code == 307 || r.status_code == 308) &&
                    r.header.Has("Location");
    t->head_done = r.status_code >= 200 && !followed;
    if (t->head_done) {
      auto length = base::ParseInt(base::TrimSpace(r.header.Get("Content-Length")));
      if (length.ok() && *length > 0) {
        // A little room after the body lets JSON parsers read it in place.
        r.body.reserve(static_cast<size_t>(std::min(*length, kMaxReserve)) + kBodySlack);
        t->Prefault();
      }
    }
    return n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    r.header.Add(base::TrimSpace(line.substr(0, colon)), base::TrimSpace(line.substr(colon + 1)));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response.body.append(data, size * count);
  return size * count;
}

// A line break would end the header line early and turn the rest of the value into further
// headers; a zero byte would cut short the C string handed to curl.
bool ValidHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == 0; });
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the transfer left behind, for error messages.
struct TransferInfo {
  CURLcode code = CURLE_OK;
  long os_errno = 0;
  std::string error_text;
  std::string remote;  // ip:port
  std::string local;   // ip:port
};

// An IPv6 address has colons of its own and needs brackets: "::1" and "443" give "[::1]:443".
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

// Prefers the system's error number, tied to the name of the failed call; curl's text serves only
// when that number is zero.
base::Error SyscallOr(std::string_view syscall, const TransferInfo& info) {
  if (info.os_errno != 0) {
    return base::MakeError<SyscallError>(std::string(syscall), static_cast<int>(info.os_errno));
  }
  return base::NewError(info.error_text);
}

// The cause of a failed transfer, in the shape classification reads.
base::Error TransferCause(const TransferInfo& info, const URL& url, bool head_done) {
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  std::string target = info.remote.empty() ? JoinHostPort(url.Hostname(), port) : info.remote;
  switch (info.code) {
    case CURLE_COULDNT_CONNECT:
      return base::MakeError<OpError>("dial", "tcp", "", target, SyscallOr("connect", info));
    case CURLE_COULDNT_RESOLVE_HOST:
      return base::MakeError<OpError>("dial", "tcp", "", "",
                                      base::MakeError<DNSError>(url.Hostname(), "no such host"));
    // Once the head is in, a timeout is reported as a read, before that as a dial. The traits let
    // callers recognise it without parsing the text.
    case CURLE_OPERATION_TIMEDOUT:
      return base::MakeError<OpError>(
          head_done ? "read" : "dial", "tcp", info.local, target,
          base::MakeError<base::SimpleError>("i/o timeout", std::vector<base::Error>{},
                                             base::kTraitNetError | base::kTraitTimeout));
    case CURLE_GOT_NOTHING:
      return base::NewError("EOF");
    // The body ended before its announced length. With the head already in, Do delivers this as
    // body_error beside the partial body.
    case CURLE_PARTIAL_FILE:
      return base::NewError("unexpected EOF");
    case CURLE_RECV_ERROR:
      return base::MakeError<OpError>("read", "tcp", info.local, target, SyscallOr("read", info));
    case CURLE_SEND_ERROR:
      return base::MakeError<OpError>("write", "tcp", info.local, target, SyscallOr("write", info));
    default:
      break;
  }
  // curl may leave the error buffer empty, in which case its general text for the code is used.
  std::string text = info.error_text.empty() ? curl_easy_strerror(info.code) : info.error_text;
  if (info.code == CURLE_PEER_FAILED_VERIFICATION || info.code == CURLE_SSL_CONNECT_ERROR ||
      info.code == CURLE_SSL_CACERT_BADFILE || info.code == CURLE_SSL_CERTPROBLEM) {
    return base::NewError("tls: " + text);
  }
  return base::NewError(text);
}

}  // namespace

struct Client::Shared : std::enable_shared_from_this<Client::Shared> {
  explicit Shared(PoolOptions o) : options(o) {}
  ~Shared() {
    sweeper.Stop();
    for (auto& [origin, engines] : idle) {
      for (const Idle& e : engines) curl_multi_cleanup(e.multi);
    }
    if (share) curl_share_cleanup(share);
  }

  PoolOptions options;
  CURLSH* share = nullptr;
  std::array<base::Mutex, CURL_LOCK_DATA_LAST> locks;
  std::string no_proxy;

  // Idle transfer engines by origin, each with the connection its last transfer left open,
  // oldest first. A call takes one for itself and puts it back, so connections are reused
  // across calls while no engine (and no connection) is ever used by two threads at once.
  struct Idle {
    CURLM* multi;
    base::SteadyClock::time_point since;
  };
  base::Mutex pool_mu;
  std::map<std::string, std::deque<Idle>, std::less<>> idle;
  size_t idle_count = 0;
  base::Timer sweeper;
  bool sweeper_armed = false;

  CURLM* TakeMulti(std::string_view origin) {
    {
      std::lock_guard<base::Mutex> lock(pool_mu);
      auto it = idle.find(origin);
      if (it != idle.end() && !it->second.empty()) {
        // The most recently used: its connection is the likeliest to be alive.
        CURLM* m = it->second.back().multi;
        it->second.pop_back();
        if (it->second.empty()) idle.erase(it);
        --idle_count;
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    if (m == nullptr) base::ThrowPanic("curl_multi_init failed");
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, kConnectionsPerEngine);
    return m;
  }

  void ReturnMulti(std::string origin, CURLM* m) {
    CURLM* closed = m;
    {
      std::lock_guard<base::Mutex> lock(pool_mu);
      auto& engines = idle[origin];
      if (engines.size() < options.idle_per_host && idle_count < options.idle_total) {
        engines.push_back({m, base::SteadyClock::now()});
        ++idle_count;
        closed = nullptr;
        ArmSweeper(options.idle_timeout);
      } else if (engines.empty()) {
        idle.erase(origin);
      }
    }
    if (closed != nullptr) curl_multi_cleanup(closed);
  }

  // Called with pool_mu held: the sweep runs when the oldest idle engine is due.
  void ArmSweeper(base::Duration after) {
    if (sweeper_armed) return;
    sweeper_armed = true;
    std::weak_ptr<Shared> self = weak_from_this();
    sweeper = base::AfterFunc(after, [self] {
      if (auto shared = self.lock()) shared->Sweep();
    });
  }

  // Closes the engines idle for the whole time-out.
  void Sweep() {
    std::vector<CURLM*> closed;
    {
      std::lock_guard<base::Mutex> lock(pool_mu);
      sweeper_armed = false;
      const auto now = base::SteadyClock::now();
      std::optional<base::SteadyClock::time_point> next;
      for (auto it = idle.begin(); it != idle.end();) {
        auto& engines = it->second;
        while (!engines.empty() && now - engines.front().since >= options.idle_timeout) {
          closed.push_back(engines.front().multi);
          engines.pop_front();
          --idle_count;
        }
        if (!engines.empty() && (!next || engines.front().since < *next)) {
          next = engines.front().since;
        }
        it = engines.empty() ? idle.erase(it) : std::next(it);
      }
      if (next) ArmSweeper(*next + options.idle_timeout - now);
    }
    for (CURLM* m : closed) curl_multi_cleanup(m);
  }
  TransportOptions transport;
  std::unique_ptr<DialForwarder> forwarder;  // when the transport dials

  // curl may ask for shared or exclusive access; both get the same exclusive mutex, since Unlock
  // is not told which it was.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

Client::Client(PoolOptions pool) : shared_(std::make_shared<Shared>(pool)) {
  GlobalInit();
  shared_->no_proxy = NoProxyList();
  shared_->share = curl_share_init();
  if (shared_->share == nullptr) base::ThrowPanic("curl_share_init failed");
  curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::Lock);
  curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::Unlock);
  curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Client::Client(TransportOptions transport, PoolOptions pool)
    : Client([&] {
        if (transport.IdleConnTimeout > base::Duration::zero()) {
          pool.idle_timeout = transport.IdleConnTimeout;
        }
        if (const std::optional<int64_t> total = transport.MaxIdleConns) {
          pool.idle_total =
              *total > 0 ? static_cast<size_t>(*total) : std::numeric_limits<size_t>::max();
        }
        if (const std::optional<int64_t> per_host = transport.MaxIdleConnsPerHost) {
          constexpr size_t kCustomaryPerHost = 2;
          pool.idle_per_host = *per_host > 0    ? static_cast<size_t>(*per_host)
                               : *per_host == 0 ? kCustomaryPerHost
                                                : 0;
        }
        return pool;
      }()) {
  shared_->transport = std::move(transport);
  if (shared_->transport.DialContext) shared_->forwarder = std::make_unique<DialForwarder>();
}

Client::~Client() = default;

base::Result<Response> Client::Do(const Request& req) const {
  std::string op = URLErrorOp(req.method);
  // A password in the address stays out of every message.
  auto fail = [&](base::Error cause) -> base::Error {
    return base::MakeError<URLError>(op, RedactedURL(req.url), std::move(cause));
  };
  if (req.context.Done()) return fail(req.context.Err());
  auto url = ParseURL(req.url);
  if (!url.ok()) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail(base::NewError(base::Format("unsupported protocol scheme %q", url->scheme)));
  }
  if (url->host.empty()) return fail(base::NewError("http: no Host in request URL"));

  TransferSetup setup(shared_->transport, shared_->forwarder.get(), req.context, *url);
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) base::ThrowPanic("curl_slist_append failed");
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& [name, values] : req.header) {
    if (!ValidHeaderName(name)) {
      return fail(base::NewError(base::Format("net/http: invalid header field name %q", name)));
    }
    for (const std::string& value : values) {
      if (!ValidHeaderValue(value)) {
        return fail(
            base::NewError(base::Format("net/http: invalid header field value for %q", name)));
      }
      // "Name;" is curl's spelling of a header sent with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  for (const std::string& line : setup.extra_headers()) add_header(line);
  // Keep curl from adding headers of its own that the caller did not ask for.
  if (!req.header.Has("Accept")) add_header("Accept:");
  if (!req.header.Has("Expect")) add_header("Expect:");
  if (!req.header.Has("Content-Type")) add_header("Content-Type:");

  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  if (!easy) base::ThrowPanic("curl_easy_init failed");
  CURL* h = easy.get();
  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kNoConnectLimitMillis);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // A connection idle longer than the pool keeps one is not used again.
  curl_easy_setopt(
      h, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(shared_->options.idle_timeout)
                 .count())));
  // gzip only: servers pick the strongest encoding offered, and some spend seconds on a large
  // answer at the highest brotli level.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_NOPROXY, shared_->no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (req.method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  setup.Apply(h);

  // Engines wait for calls to the origin their connection leads to.
  std::string origin = url->scheme + "://" + url->host;
  CURLM* multi = shared_->TakeMulti(origin);
  curl_multi_add_handle(multi, h);
  TransferInfo info;
  bool finished = false;
  bool ended = false;
  {
    base::ContextSubscription wake = req.context.OnDone([multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          info.code = msg->data.result;
          finished = true;
        }
      }
      if (finished) break;
      if (mc != CURLM_OK) {
        info.code = CURLE_SEND_ERROR;
        info.error_text = curl_multi_strerror(mc);
        finished = true;
        break;
      }
      if (req.context.Done()) {
        ended = true;
        break;
      }
      mc = curl_multi_poll(multi, nullptr, 0, kPollMillis, nullptr);
      if (mc != CURLM_OK && mc != CURLM_UNRECOVERABLE_POLL) continue;
    }
  }
  if (finished && info.code != CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &info.os_errno);
    info.error_text = error_buffer;
    char* ip = nullptr;
    long port = 0;
    if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip &&
        curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port > 0) {
      info.remote = JoinHostPort(ip, std::to_string(port));
    }
    if (curl_easy_getinfo(h, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip != nullptr && *ip &&
        curl_easy_getinfo(h, CURLINFO_LOCAL_PORT, &port) == CURLE_OK && port > 0) {
      info.local = JoinHostPort(ip, std::to_string(port));
    }
  }
  curl_multi_remove_handle(multi, h);
  easy.reset();
  shared_->ReturnMulti(std::move(origin), multi);

  if (ended) return fail(req.context.Err());
  if (info.code != CURLE_OK) {
    // A failed dial is told by the dialer, in its own words.
    base::Error cause =
        setup.dial_error() ? setup.dial_error() : TransferCause(info, *url, transfer.head_done);
    if (!transfer.head_done) return fail(std::move(cause));
    transfer.response.body_error = std::move(cause);
  }
  return std::move(transfer.response);
}

}  // namespace backend::httpclient
