/*
 * Runs the HTTP client against real sockets on loopback and checks what a caller can observe:
 * answers, error texts and traits, and which connections stay open for reuse. A test typically
 * starts a peer on its own thread, sends requests through Do and compares the result with exact
 * strings. Reuse is measured from outside the client, by the source ports the server sees, the
 * process's open descriptors or the number of dials. Handlers run on server threads, so what they
 * share with a test body is atomic or guarded by a mutex. Threads have to be joined before a fatal
 * assertion can leave the function, because destroying a joinable std::thread terminates the
 * process.
 */
#include "backend/httpclient/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "backend/httpclient/transport_error.h"
#include "backend/proxy/test_certs_for_test.h"

namespace backend::httpclient {
namespace {

using std::chrono::milliseconds;

// A real HTTP server on a free loopback port.
class LoopbackServer {
 public:
  LoopbackServer() {
    // The server closes a connection after this many requests. A low limit would end connections
    // that the reuse tests expect to live: one of them may carry up to 5 + 90 = 95 calls.
    server.set_keep_alive_max_count(1000);
    server.set_tcp_nodelay(true);
    // Bound here and not on the thread, so that the port is known once the constructor returns.
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  ~LoopbackServer() {
    // Set before the join: a slow handler polls this flag every 10 ms and leaves its loop, where
    // the join could otherwise wait out the rest of its 3 s.
    release = true;
    // Makes listen_after_bind return, without which the join below would wait forever.
    server.stop();
    thread_.join();
  }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Tests register their handlers while the thread may already be listening, so a handler has to
  // be in place before the first request for its path.
  httplib::Server server;
  std::atomic<bool> release{false};

 private:
  int port_ = 0;
  std::thread thread_;
};

// Accepts one connection, reads the request head and answers with the given raw bytes, then
// closes: for answers no well-behaved server gives.
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed sin_port asks the kernel for a free port; getsockname below reads back which one
    // it chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Listening starts before the constructor returns, so a client may connect before the thread
    // reaches accept: the connection waits in the backlog.
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      // Reached when the destructor shuts the socket down before a client has come.
      if (c < 0) return;
      std::string head;
      char buf[4096];
      // The head may arrive in several pieces, so the search runs over all bytes gathered so far.
      // Reading it first also matters for the close: closing a socket with unread input resets the
      // connection, and the client would see a read error in place of a plain end of stream.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // An empty reply goes straight to the close, which the client reports as "EOF".
      if (!reply_.empty()) (void)!write(c, reply_.data(), reply_.size());
      close(c);
    });
  }
  ~RawServer() {
    // On Linux this wakes a thread blocked in accept, which close alone does not, so the join can
    // finish even if no client ever connected.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A port nobody listens on: bound once, then released.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick a free number. The socket never listens, so a later connect to
  // that number is refused.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Uses EXPECT because a fatal assertion needs a function returning void. The value is taken even
// after a failed check, so callers pass only addresses that parse.
Request Get(const base::Context& ctx, const std::string& url) {
  auto req = NewRequestWithContext(ctx, "GET", url);
  EXPECT_TRUE(req.ok());
  return std::move(req).value();
}

TEST(ClientTest, SendsExactlyTheGivenHeadersAndReadsTheWholeAnswer) {
  LoopbackServer s;
  s.server.Get("/get", [](const httplib::Request& req, httplib::Response& res) {
    std::string seen;
    for (const auto& [k, v] : req.headers) {
      // The server library adds the address and port entries itself, and Host and Accept-Encoding
      // come from the client's own set-up. Any other header ends up in the body, so an Accept or
      // Content-Type added by curl would break the exact comparison below.
      if (k == "Host" || k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" ||
          k == "LOCAL_PORT" || k == "Accept-Encoding") {
        continue;
      }
      seen += k + "=" + v + ";";
    }
    // A status other than the usual 200 shows that code and text come from the status line:
    // OnHeader keeps everything after the first space as status and parses its first three digits.
    res.status = 203;
    res.set_header("X-Reply", "yes");
    res.set_content(seen + "q=" + req.get_param_value("query"), "text/plain");
  });
  s.server.Post("/post", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Content-Type") + " " + req.body, "application/json");
  });
  Client client;
  Request get = Get(base::Context(), s.URL("/get?query=%7B%7D"));
  get.header.Set("Authorization", "Bearer t");
  auto r = client.Do(get);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status_code, 203);
  EXPECT_EQ(r->status, "203 Non-Authoritative Information");
  EXPECT_EQ(r->header.Get("x-reply"), "yes");
  // The server decodes %7B%7D to {}, while the client sends the query as it was given.
  EXPECT_EQ(r->body, "Authorization=Bearer t;q={}");
  EXPECT_FALSE(r->body_error);

  auto post = NewRequestWithContext(base::Context(), "POST", s.URL("/post"), "{\"query\":{}}");
  ASSERT_TRUE(post.ok());
  // Without this the client would suppress the header altogether, since curl would otherwise add a
  // form type of its own to a POST.
  post->header.Set("Content-Type", "application/json");
  auto p = client.Do(*post);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->status_code, 200);
  EXPECT_EQ(p->body, "application/json {\"query\":{}}");
}

TEST(ClientTest, LargeAnnouncedBodyArrivesWhole) {
  // Large enough for its buffer to be mapped ahead in parts on several threads.
  LoopbackServer s;
  // 104857600 + 12345 = 104869945 bytes: far above the 8 MiB from which Prefault starts its
  // thread, below the 256 MiB cap on reserving, and not a multiple of the page size, so the last
  // page is partly filled.
  std::string answer((size_t{100} << 20) + 12345, 'x');
  // The step is a little under 4096, so every 4 KiB page holds at least one mark, at a shifting
  // offset. The letters change too: offset 0 gets 'a', 4093 gets 'l' (4093 % 26 = 11), 8186 gets
  // 'w'. Lost or misplaced pieces then show in the comparison.
  for (size_t i = 0; i < answer.size(); i += 4093) answer[i] = static_cast<char>('a' + i % 26);
  s.server.Get("/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/octet-stream");
  });
  Client client;
  auto r = client.Do(Get(base::Context(), s.URL("/large")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->body.size(), answer.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 100 MB.
  EXPECT_TRUE(r->body == answer);
  EXPECT_GE(r->body.capacity(), answer.size() + 64);  // room for a parser's padding
}

TEST(ClientTest, ReusesConnectionsAcrossRequestsAndThreads) {
  LoopbackServer s;
  std::mutex mu;
  std::set<int> ports;
  s.server.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    // The client's source port identifies the connection: a reused one brings the same port again.
    ports.insert(req.remote_port);
    res.set_content("ok", "text/plain");
  });
  Client client;
  for (int i = 0; i < 5; ++i) {
    auto r = client.Do(Get(base::Context(), s.URL("/n")));
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  EXPECT_EQ(ports.size(), 1u) << "sequential requests opened new connections";

  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto r = client.Do(Get(base::Context(), s.URL("/n")));
        // Failures are not reported per call; each one leaves the total below 6 * 15 = 90.
        if (r.ok() && r->body == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 90);
  std::lock_guard<std::mutex> lock(mu);
  // Six threads hold at most six engines at a time, and the default of 8 idle per host lets all of
  // them wait for the next call. Without reuse the 95 calls would show about as many ports.
  EXPECT_LE(ports.size(), 7u);
}

// The process's open descriptors, each as "number -> what it refers to" (a socket's name holds
// its inode, so a new socket under an old number differs).
std::set<std::string> OpenDescriptors() {
  const std::string listing = "/proc/" + std::to_string(::getpid()) + "/fd";
  std::set<std::string> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may close between the listing and the look-up of its link. The overload with an
    // error code lets such an entry be skipped, where the other would throw.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (ec || target == listing) continue;  // closed since, or the listing's own
    open.insert(entry.path().filename().string() + " -> " + target.string());
  }
  return open;
}

// How many descriptors are open now that were not at the baseline. A count would not do: a
// thread of the server may hold a descriptor for a moment while the baseline is taken.
size_t DescriptorsAbove(const std::set<std::string>& baseline) {
  // Baseline descriptors that have closed since are not subtracted, so they cannot hide new ones.
  size_t n = 0;
  for (const std::string& d : OpenDescriptors()) n += !baseline.contains(d);
  return n;
}

// Polls until pred holds; the deadline only bounds a failing test.
template <class Pred>
bool Eventually(Pred&& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// After a burst of concurrent calls the client keeps only the idle connections its pool allows,
// and closes those once they have been idle for the time-out: the process's descriptors come
// back to where they were.
TEST(ClientTest, BurstLeavesBoundedIdleConnectionsThatCloseWhenIdle) {
  LoopbackServer s;
  s.server.Get("/n", [&](const httplib::Request&, httplib::Response& res) {
    // Keeps calls overlapping, so that the burst opens more connections than the pool may keep.
    std::this_thread::sleep_for(milliseconds(2));
    res.set_content("ok", "text/plain");
  });
  // The server's first connection makes its worker threads; they hold no descriptors.
  const std::set<std::string> baseline = OpenDescriptors();
  PoolOptions pool;
  // With a single host the limit of 2 is reached before the total of 3, so ReturnMulti closes any
  // further engine at once.
  pool.idle_per_host = 2;
  pool.idle_total = 3;
  pool.idle_timeout = milliseconds(300);
  {
    Client client(pool);
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          auto r = client.Do(Get(base::Context(), s.URL("/n")));
          if (r.ok() && r->body == "ok") ++ok;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 120);
    // Two connections stay (each with its server side and the engine's wake-up pair).
    EXPECT_TRUE(Eventually([&] { return DescriptorsAbove(baseline) <= 2 * 4; }))
        << DescriptorsAbove(baseline) << " descriptors above the baseline";
    // The sweep runs when the oldest idle engine is due and re-arms itself for the next one. With
    // engines idle since 0 ms and 100 ms, the first sweep at 300 ms closes one and sets the timer
    // for 100 + 300 - 300 = 100 ms later.
    EXPECT_TRUE(Eventually([&] { return DescriptorsAbove(baseline) == 0; }))
        << DescriptorsAbove(baseline) << " descriptors above the baseline after the idle time";
    // Still usable after its engines were closed.
    auto again = client.Do(Get(base::Context(), s.URL("/n")));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->body, "ok");
  }
  // The last call left a fresh idle engine, which goes with the client at the end of the block.
  // The server closes its side on its own thread, hence the polling.
  EXPECT_TRUE(Eventually([&] { return DescriptorsAbove(baseline) == 0; }));
}

// A dashboard's panels reach the same host at once: the connections of such a burst that the
// transport's idle counts allow are all reused by the next burst, and no more of them.
TEST(ClientTest, IdleCountsOfTheTransportDecideWhatABurstLeavesForTheNext) {
  constexpr int kBurst = 12;
  LoopbackServer s;
  // Every call of a burst is in the server at once, each on a connection (and thread) of its own.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(2 * kBurst); };
  std::mutex mu;
  std::condition_variable all_in;
  int inside = 0;
  std::set<int> ports;
  s.server.Get("/n", [&](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu);
    ports.insert(req.remote_port);
    // The count runs on over all bursts, so a multiple of kBurst means that the current burst is
    // complete. It stays at that multiple until every waiter has seen it, because the next burst
    // starts only after all calls of this one have returned.
    if (++inside % kBurst == 0) all_in.notify_all();
    // The time limit keeps a burst with a failed call from blocking the server for good.
    all_in.wait_for(lock, std::chrono::seconds(30), [&] { return inside % kBurst == 0; });
    res.set_content("ok", "text/plain");
  });
  auto burst = [&](const Client& client) {
    {
      // The lock ends with this block; held any longer, it would keep the handlers from ever
      // counting in.
      std::lock_guard lock(mu);
      ports.clear();
    }
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kBurst; ++t) {
      threads.emplace_back([&] {
        auto r = client.Do(Get(base::Context(), s.URL("/n")));
        if (r.ok() && r->body == "ok") ++ok;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kBurst);
    std::lock_guard lock(mu);
    return ports;
  };
  struct Case {
    const char* name;
    std::optional<int64_t> total, per_host;
    // How many ports of the first burst are expected to appear again in the second.
    size_t kept;
  };
  const Options defaults;  // the settings' defaults: 100 across hosts, 100 per host
  // Twelve calls exceed the pool's default of 8 and stay below 100, so each limit shows. An unset
  // count leaves the pool's value alone. With {5, 100}, five engines are parked and the other
  // seven closed on return. A total of 0 becomes the largest size_t, so only the 100 per host
  // applies and all twelve stay. Per host, 0 becomes 2, and -1 becomes 0, which no engine passes.
  const Case cases[] = {
      {"the settings' defaults", defaults.Timeouts.MaxIdleConns,
       defaults.Timeouts.MaxIdleConnsPerHost, kBurst},
      {"the pool's own", std::nullopt, std::nullopt, PoolOptions{}.idle_per_host},
      {"10 per host", std::nullopt, 10, 10},
      {"5 across hosts", 5, 100, 5},
      {"no limit across hosts", 0, 100, kBurst},
      {"0 per host: the customary two", 100, 0, 2},
      {"less than 0 per host: none", 100, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportOptions transport;
    transport.MaxIdleConns = c.total;
    transport.MaxIdleConnsPerHost = c.per_host;
    // A new client per case starts with an empty pool, so nothing carries over from the case
    // before.
    Client client(transport);
    const std::set<int> first = burst(client);
    ASSERT_EQ(first.size(), size_t{kBurst});
    // The handler again holds all twelve calls at once, so each needs its own connection: the
    // parked ones are taken first and the rest are opened anew.
    const std::set<int> second = burst(client);
    std::vector<int> reused;
    std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                          std::back_inserter(reused));
    EXPECT_EQ(reused.size(), c.kept);
  }
  // Settings' counts reach the transport.
  Options opts;
  opts.Timeouts.MaxIdleConns = 7;
  opts.Timeouts.MaxIdleConnsPerHost = 3;
  const TransportOptions from = TransportOptionsFrom(opts);
  EXPECT_EQ(from.MaxIdleConns, 7);
  EXPECT_EQ(from.MaxIdleConnsPerHost, 3);
}

TEST(ClientTest, CancellationAbortsTheTransferInFlight) {
  LoopbackServer s;
  s.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 300 && !s.release; ++i) std::this_thread::sleep_for(milliseconds(10));
    res.set_content("late", "text/plain");
  });
  Client client;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread canceller([&, cancel = cancel] {
    // Gives the request time to reach the handler, so that the cancellation meets a transfer in
    // flight and not the check at the start of Do.
    std::this_thread::sleep_for(milliseconds(100));
    // Written before cancel() and read only after the join, so it needs no lock.
    cancelled_at = std::chrono::steady_clock::now();
    cancel();
  });
  auto r = client.Do(Get(ctx, s.URL("/slow")));
  auto returned_at = std::chrono::steady_clock::now();
  // Comes before the first fatal assertion, which would otherwise leave with the thread still
  // joinable.
  canceller.join();
  ASSERT_FALSE(r.ok());
  // Far sooner than the server's answer (3 s); the margin is for a busy machine's wake-ups.
  EXPECT_LT(returned_at - cancelled_at, milliseconds(1000));
  EXPECT_TRUE(base::IsCanceled(r.error()));
  EXPECT_FALSE(base::IsDeadlineExceeded(r.error()));
  // Cancellation does not count as a network time-out, whereas the passed deadline in the next
  // test does.
  EXPECT_FALSE(base::IsNetTimeout(r.error()));
  EXPECT_TRUE(base::HasTrait(r.error(), base::kTraitURLError));
  EXPECT_EQ(r.error().Message(), "Get \"" + s.URL("/slow") + "\": context canceled");
}

TEST(ClientTest, PassedDeadlineIsToldApartFromCancellation) {
  LoopbackServer s;
  s.server.Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 300 && !s.release; ++i) std::this_thread::sleep_for(milliseconds(10));
  });
  Client client;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(80));
  auto req = NewRequestWithContext(ctx, "POST", s.URL("/slow"), "{}");
  ASSERT_TRUE(req.ok());
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(*req);
  // 80 ms for the deadline plus a second for a busy machine, still well under the handler's 3 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(80 + 1000));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::IsDeadlineExceeded(r.error()));
  EXPECT_FALSE(base::IsCanceled(r.error()));
  EXPECT_TRUE(base::IsNetTimeout(r.error()));
  EXPECT_EQ(r.error().Message(), "Post \"" + s.URL("/slow") + "\": context deadline exceeded");

  // A context that ended before the call sends nothing.
  cancel();
  auto again = client.Do(*req);
  ASSERT_FALSE(again.ok());
  // The deadline ended the context first, so the later cancel() does not change the reason. Do
  // returns it from its first check, before an engine is taken.
  EXPECT_TRUE(base::IsDeadlineExceeded(again.error()));
}

TEST(ClientTest, RefusedConnectionIsANetworkError) {
  int port = ClosedPort();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  Client client;
  auto r = client.Do(Get(base::Context(), url));
  ASSERT_FALSE(r.ok());
  // The text is built in layers: the URL error gives the method and address, the dial error the
  // target, and the system call error the name "connect" with the errno's text.
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                     ": connect: connection refused");
  EXPECT_TRUE(base::HasTrait(r.error(), base::kTraitURLError));
  EXPECT_TRUE(base::HasTrait(r.error(), base::kTraitNetworkOp));
  EXPECT_TRUE(base::HasTrait(r.error(), base::kTraitConnRefused));
  EXPECT_FALSE(base::IsNetTimeout(r.error()));
  EXPECT_NE(base::As<URLError>(r.error()), nullptr);
}

TEST(ClientTest, BrokenAnswers) {
  Client client;
  {
    // Closed without a word: no answer at all.
    RawServer raw("");
    auto r = client.Do(Get(base::Context(), raw.URL()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "Get \"" + raw.URL() + "\": EOF");
  }
  {
    // The head arrived, the body stopped short: an answer whose body could not be read whole.
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":[");
    auto r = client.Do(Get(base::Context(), raw.URL()));
    // Once the head is complete, Do returns a response even though the transfer failed: the 9
    // bytes that came are kept, and the cause goes to body_error.
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status_code, 200);
    EXPECT_EQ(r->body, "{\"data\":[");
    ASSERT_TRUE(r->body_error);
    EXPECT_EQ(r->body_error.Message(), "unexpected EOF");
  }
  {
    // No status line ever completes a head, so the call itself fails. The wording would be curl's
    // own, so only the failure is checked.
    RawServer raw("garbage that is not HTTP\r\n\r\n");
    auto r = client.Do(Get(base::Context(), raw.URL()));
    EXPECT_FALSE(r.ok());
  }
}

// A certificate for 127.0.0.1 that nothing in the system's trust store vouches for.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago for an hour from now, so that the dates give no reason to refuse it.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    // Points into the certificate, which keeps ownership, so it is not freed separately.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject, together with signing by its own key, is what makes it self-signed.
    // The signature covers the fields set above, so it has to come last.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(ClientTest, VerifiesTheServersCertificate) {
  SelfSigned identity;
  httplib::SSLServer server(identity.cert, identity.key);
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secret data", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  Client client;
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/x";
  auto r = client.Do(Get(base::Context(), url));
  // Server and thread end before the assertions, since a fatal one returns at once.
  server.stop();
  thread.join();
  ASSERT_FALSE(r.ok()) << "an unverifiable certificate was accepted";
  // Only the prefix is fixed, by TransferCause; what follows is the text of curl and its TLS
  // library.
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("Get \"" + url + "\": tls: "));
  EXPECT_TRUE(base::HasTrait(r.error(), base::kTraitURLError));
}

TEST(ClientTest, RejectsWhatItMustNotSend) {
  Client client;
  auto ftp = client.Do(Get(base::Context(), "ftp://127.0.0.1/x"));
  ASSERT_FALSE(ftp.ok());
  EXPECT_EQ(ftp.error().Message(),
            "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");

  // No server is needed: Do checks the headers before it takes an engine, so no connection is
  // tried.
  Request injected = Get(base::Context(), "http://127.0.0.1:1/x");
  // The line break would start a second header line. Set takes the value as it is; the refusal
  // comes from Do, with a message that names the header but not its value.
  injected.header.Set("Authorization", "Bearer a\r\nX-Evil: 1");
  auto r = client.Do(injected);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "Get \"http://127.0.0.1:1/x\": net/http: invalid header field value for "
            "\"Authorization\"");

  // These two never become a request: a method with a space and a port that is not a number are
  // turned down when the request is built.
  EXPECT_FALSE(NewRequestWithContext(base::Context(), "G ET", "http://h/").ok());
  EXPECT_FALSE(NewRequestWithContext(base::Context(), "GET", "http://h:x/").ok());
}

// A dialer that connects every request to one loopback port, whatever its host, and counts.
struct CountingDialer {
  int port = 0;
  std::atomic<int> dials{0};
  std::string last_target;
  std::mutex mu;
  // The returned function captures this, so the dialer has to outlive every client that uses it.
  proxy::DialContextFunc Func() {
    return [this](const base::Context&, std::string_view,
                  std::string_view addr) -> base::Result<base::UniqueFd> {
      ++dials;
      {
        std::lock_guard<std::mutex> lock(mu);
        last_target = std::string(addr);
      }
      base::UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return base::NewError("dial failed");
      }
      return fd;
    };
  }
};

int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST(ClientTest, ADialerOpensTheConnectionsByNameAndTheyAreReused) {
  LoopbackServer s;
  s.server.Get("/x", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("via dialer for " + req.get_header_value("Host"), "text/plain");
  });
  CountingDialer dialer;
  dialer.port = PortOf(s.URL(""));
  TransportOptions t;
  t.DialContext = dialer.Func();
  Client client(t);
  for (int i = 0; i < 3; ++i) {
    // Names under .invalid never resolve, so an answer proves that the dialer was handed the name
    // itself and no look-up came first.
    auto r = client.Do(Get(base::Context(), "http://cube.invalid:4000/x"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->body, "via dialer for cube.invalid:4000");
  }
  // All three calls share one origin, so the second and third take the engine, and with it the
  // connection, that the first put back.
  EXPECT_EQ(dialer.dials.load(), 1);
  EXPECT_EQ(dialer.last_target, "cube.invalid:4000");

  // The dialer's failure is the request's, in the dialer's words.
  TransportOptions failing;
  failing.DialContext = [](const base::Context&, std::string_view, std::string_view) {
    return base::Result<base::UniqueFd>(base::NewError("socks connect tcp p:1->cube:4000: EOF"));
  };
  // Do prefers the dialer's error to the cause derived from curl's code, so no "dial tcp" is put
  // in front of it.
  auto r = Client(failing).Do(Get(base::Context(), "http://cube:4000/x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "Get \"http://cube:4000/x\": socks connect tcp p:1->cube:4000: EOF");
}

TEST(ClientTest, PrivateAuthorityClientCertificateAndServerName) {
  proxy::TestPKI pki;
  ASSERT_TRUE(pki.Init("httpclient-tls"));
  std::string server_cert, server_key, client_cert, client_key;
  ASSERT_TRUE(pki.Issue("cube.test", server_cert, server_key));
  ASSERT_TRUE(pki.Issue("plugin", client_cert, client_key));
  // The third argument is the authority for client certificates; with it the server requires one
  // from every client.
  httplib::SSLServer server(server_cert.c_str(), server_key.c_str(), pki.ca_cert.c_str());
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("private", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/x";

  TLSOptions tls;
  tls.CACertificate = proxy::TestPKI::Read(pki.ca_cert);
  tls.ClientCertificate = proxy::TestPKI::Read(client_cert);
  tls.ClientKey = proxy::TestPKI::Read(client_key);
  // The address holds an IP while the certificate was issued for this name, so verification
  // depends on the override.
  tls.ServerName = "cube.test";
  // Equal bounds pin the handshake to a single protocol version.
  tls.MinVersion = tls.MaxVersion = 0x0304;
  TransportOptions t;
  t.TLS = tls;
  auto ok = Client(t).Do(Get(base::Context(), url));

  // Each variant changes one thing in the options that work, so its failure has one cause: here
  // the expected name, below the missing client certificate and key.
  TransportOptions wrong_name = t;
  wrong_name.TLS->ServerName = "other.test";
  auto misnamed = Client(wrong_name).Do(Get(base::Context(), url));

  TransportOptions no_client_cert = t;
  no_client_cert.TLS->ClientCertificate.clear();
  no_client_cert.TLS->ClientKey.clear();
  auto anonymous = Client(no_client_cert).Do(Get(base::Context(), url));

  TransportOptions skip;
  skip.TLS = TLSOptions{};
  skip.TLS->InsecureSkipVerify = true;
  // Skipping verification concerns only the client's check of the server; the server still asks
  // for a client certificate. No authority or server name is set, so the call can succeed only if
  // the check is really skipped.
  skip.TLS->ClientCertificate = tls.ClientCertificate;
  skip.TLS->ClientKey = tls.ClientKey;
  auto skipped = Client(skip).Do(Get(base::Context(), url));
  // All four calls are finished by now, and their results are checked only after the join.
  server.stop();
  thread.join();

  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->body, "private");
  EXPECT_FALSE(misnamed.ok());
  EXPECT_FALSE(anonymous.ok());
  ASSERT_TRUE(skipped.ok()) << skipped.error().Message();
}

}  // namespace
}  // namespace backend::httpclient
