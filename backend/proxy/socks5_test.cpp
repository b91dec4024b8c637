/*
 * Exercises the dialer end to end over loopback sockets, checking the bytes sent, the error texts,
 * the outcome codes and the metric. ScriptedProxy plays the proxy on its own thread and handles
 * one connection, while InsecureOptions and Dial drive the real client against it over plain TCP.
 * Since the recorded bytes are shared with that thread without a lock, a test must call Join
 * before reading them. The stall test uses a bare listening socket instead, so that nothing ever
 * answers.
 */
#include "backend/proxy/socks5.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "backend/proxy/client.h"
#include "experimental/status/error_with_source.h"
#include "internal/metrics/outgoing_http_metrics.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/text_format.h"

namespace backend::proxy {
namespace {

using ::testing::HasSubstr;

// A one-connection SOCKS5 peer on loopback that records what the client sent and answers from
// a script: the chosen method, the authentication status, the reply code, or a close.
class ScriptedProxy {
 public:
  // The defaults describe a full success: the login is requested and accepted, the connect
  // succeeds, and one message is echoed.
  struct Script {
    uint8_t method = 0x02;
    uint8_t auth_status = 0x00;
    uint8_t rep = 0x00;
    // Closes the connection after this many bytes of the reply (-1: the whole reply).
    int reply_bytes = -1;
  };

  // Binds to port 0 so the kernel picks a free port, then reads it back with getsockname. The
  // socket is listening before the thread starts, so a client may connect at once.
  explicit ScriptedProxy(Script script) : script_(script) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listener_.get(), 1);
    socklen_t len = sizeof(a);
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Destroying a joinable std::thread ends the process, and Serve uses the members. The join waits
  // until Serve returns, so some client must have connected, or it blocks in accept.
  ~ScriptedProxy() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Everything the client sent, in order.
  const std::string& received() const { return received_; }

 private:
  // Reads exactly n bytes and records them only when all have arrived. An n of 0 succeeds at once.
  bool Read(int fd, size_t n) {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd, buf.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    received_ += buf;
    return true;
  }
  void Write(int fd, std::string_view data) { (void)::send(fd, data.data(), data.size(), 0); }

  void Serve() {
    base::UniqueFd c(::accept(listener_.get(), nullptr, nullptr));
    // Version, a method count of 1 and the one method.
    if (!Read(c.get(), 3)) return;
    Write(c.get(), std::string{0x05, static_cast<char>(script_.method)});
    // Returning closes the connection, since c owns the socket; the other early returns rely on
    // this too.
    if (script_.method == 0xFF) return;
    if (script_.method == 0x02) {
      if (!Read(c.get(), 2)) return;
      // The last byte recorded is always the length of the field that follows.
      size_t ulen = static_cast<uint8_t>(received_.back());
      // The extra byte is the password length: after "uid1" this reads 5 bytes and the last one is
      // 6.
      if (!Read(c.get(), ulen + 1)) return;
      size_t plen = static_cast<uint8_t>(received_.back());
      if (!Read(c.get(), plen)) return;
      Write(c.get(), std::string{0x01, static_cast<char>(script_.auth_status)});
      if (script_.auth_status != 0) return;
    }
    // Four header bytes plus the first address byte, taken as a name length. This holds only for
    // targets sent as names, so an IP address as target would be misread.
    if (!Read(c.get(), 5)) return;
    size_t hlen = static_cast<uint8_t>(received_.back());
    // The name and the two port bytes.
    if (!Read(c.get(), hlen + 2)) return;
    // A whole reply is 11 bytes: four of header, the length 4, "bndx" and the port. The client
    // should read all of it and ignore the address.
    std::string reply = {
        0x05, static_cast<char>(script_.rep), 0x00, 0x03, 4, 'b', 'n', 'd', 'x', 0x12, 0x34};
    // Cutting at 6 leaves one byte of the name, so the client has the length but not the rest;
    // cutting at 0 closes before any reply byte.
    if (script_.reply_bytes >= 0) reply.resize(static_cast<size_t>(script_.reply_bytes));
    Write(c.get(), reply);
    if (script_.rep != 0 || script_.reply_bytes >= 0) return;
    // The tunnel: echo one line.
    char buf[64];
    ssize_t n = ::recv(c.get(), buf, sizeof(buf), 0);
    if (n > 0) Write(c.get(), std::string_view(buf, static_cast<size_t>(n)));
  }

  Script script_;
  base::UniqueFd listener_;
  uint16_t port_ = 0;
  std::string received_;
  std::thread thread_;
};

Options InsecureOptions(const std::string& proxy_address, std::string user = "uid1",
                        std::string password = "secret") {
  Options o;
  o.Enabled = true;
  // The proxy's port is part of the name, which keeps each proxy's samples apart in the metrics
  // shared by the whole process.
  o.DatasourceName = "socks-test-" + proxy_address;
  o.DatasourceType = "cube";
  o.Auth = AuthOptions{std::move(user), std::move(password)};
  ClientCfg cfg;
  cfg.ProxyAddress = proxy_address;
  cfg.AllowInsecure = true;
  // With the configuration given here, the Client constructor doesn't read the environment.
  o.ClientCfg = cfg;
  return o;
}

base::Result<base::UniqueFd> Dial(const Options& o, std::string_view addr) {
  // The client is a temporary and is gone before the dial, so this also relies on the dialer
  // owning its copies.
  auto dialer = Client(o).NewSecureSocksProxyContextDialer();
  if (!dialer.ok()) return dialer.error();
  return (*dialer)(base::Context::Background(), "tcp", addr);
}

TEST(Socks5, SendsTheRFCMessagesAndTunnelsAfterSuccess) {
  ScriptedProxy proxy({});
  auto fd = Dial(InsecureOptions(proxy.address()), "cube.internal:4000");
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  ASSERT_EQ(::send(fd->get(), "ping", 4, 0), 4);
  char buf[4];
  // MSG_WAITALL keeps a split echo from failing the test.
  ASSERT_EQ(::recv(fd->get(), buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string_view(buf, 4), "ping");
  std::string want = {0x05, 0x01, 0x02,                                                   // methods
                      0x01, 4,    'u',  'i',  'd', '1', 6, 's', 'e', 'c', 'r', 'e', 't',  // auth
                      0x05, 0x01, 0x00, 0x03, 13};
  want += "cube.internal";
  // Port 4000 is 0x0FA0, high byte first.
  want += std::string{0x0f, static_cast<char>(0xa0)};
  // Ends the serving thread, so that reading its record is not a data race.
  proxy.Join();
  EXPECT_EQ(proxy.received(), want);
}

TEST(Socks5, EveryReplyCodeMapsToItsOutcome) {
  struct Case {
    ScriptedProxy::Script script;
    std::string code;
    std::string text;
  } cases[] = {
      {{.rep = 0x01}, "1", "general SOCKS server failure"},
      {{.rep = 0x02}, "2", "connection not allowed by ruleset"},
      {{.rep = 0x03}, "3", "network unreachable"},
      {{.rep = 0x04}, "4", "host unreachable"},
      {{.rep = 0x05}, "5", "connection refused"},
      {{.rep = 0x06}, "6", "TTL expired"},
      {{.rep = 0x07}, "7", "command not supported"},
      {{.rep = 0x08}, "8", "address type not supported"},
      {{.rep = 0x09}, "9", "unknown code: 9"},
      {{.rep = 0xFE}, "254", "unknown code: 254"},
      {{.auth_status = 0x01}, "socks_unknown_error", "username/password authentication failed"},
      {{.method = 0xFF}, "socks_unknown_error", "no acceptable authentication methods"},
      {{.reply_bytes = 6}, "eof_error", "unexpected EOF"},
      {{.reply_bytes = 0}, "eof_error", ": EOF"},
  };
  // Each case needs a new proxy, because one serves a single connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScriptedProxy proxy(c.script);
    auto fd = Dial(InsecureOptions(proxy.address()), "cube:4000");
    ASSERT_FALSE(fd.ok());
    EXPECT_THAT(fd.error().Message(), HasSubstr(c.text));
    // The error must name both the proxy and the target, whatever step failed.
    EXPECT_THAT(fd.error().Message(),
                HasSubstr("socks connect tcp " + proxy.address() + "->cube:4000"));
    EXPECT_EQ(DialOutcomeCode(fd.error()), c.code);
    // Failures at the proxy are to be attributed to the downstream side.
    EXPECT_TRUE(
        experimental::status::HasSource(fd.error(), experimental::status::Source::Downstream()));
  }
}

TEST(Socks5, ProxyDownCredentialsTooLongAndDisabledProxy) {
  // A port nothing listens on: bind one and close it.
  std::string down;
  {
    ScriptedProxy proxy({.method = 0xFF});
    down = proxy.address();
    // Connects by hand because the proxy's destructor would otherwise wait in accept forever. The
    // three bytes sent below satisfy the first read, and method 0xFF then makes Serve return.
    base::UniqueFd poke(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(down.substr(down.rfind(':') + 1))));
    ::connect(poke.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a));
    char hello[3] = {5, 1, 0};
    (void)::send(poke.get(), hello, 3, 0);
  }
  auto refused = Dial(InsecureOptions(down), "cube:4000");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), HasSubstr("connect: connection refused"));
  // A refused TCP connect shares the code of SOCKS reply 5, as the outcome is found by text.
  EXPECT_EQ(DialOutcomeCode(refused.error()), "5");

  auto too_long = Dial(InsecureOptions(down, std::string(256, 'u')), "cube:4000");
  ASSERT_FALSE(too_long.ok());

  Options off = InsecureOptions(down);
  off.Enabled = false;
  EXPECT_EQ(Client(off).NewSecureSocksProxyContextDialer().error().Message(), "proxy not enabled");
  EXPECT_FALSE(Client(std::nullopt).SecureSocksProxyEnabled());
  Transport t;
  // A disabled proxy is not an error; the transport is simply left without a dialer.
  EXPECT_FALSE(Client(off).ConfigureSecureSocksHTTPProxy(t));
  EXPECT_FALSE(t.DialContext);

  // An ended context is returned as it is, before any dial.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto dialer = Client(InsecureOptions(down)).NewSecureSocksProxyContextDialer();
  ASSERT_TRUE(dialer.ok());
  auto ended = (*dialer)(ctx, "tcp", "cube:4000");
  ASSERT_FALSE(ended.ok());
  // The address refuses connections, so getting a cancellation shows that the context was checked
  // first.
  EXPECT_TRUE(base::IsCanceled(ended.error()));
}

TEST(Socks5, OutcomeCodesOfOtherErrors) {
  // Wraps a cause the way DialThroughProxy does, which gives it the network trait.
  auto op = [](base::Error cause) {
    return base::MakeError<NetOpError>("socks connect", "p:1->c:2", std::move(cause));
  };
  EXPECT_EQ(DialOutcomeCode({}), "0");
  // Without that trait the text is not examined at all.
  EXPECT_EQ(DialOutcomeCode(base::NewError("boom")), "dial_error");
  EXPECT_EQ(DialOutcomeCode(op(TimeoutError())), "io_timeout_error");
  EXPECT_EQ(DialOutcomeCode(op(base::Canceled())), "context_canceled_error");
  EXPECT_EQ(DialOutcomeCode(op(base::NewError("tls: certificate verify failed"))),
            "socks_unknown_error");
}

TEST(Socks5, DialsAreObservedInTheSecureProxyHistogram) {
  // A refused dial, to show that failures are counted under their own code.
  ScriptedProxy proxy({.rep = 0x04});
  Options o = InsecureOptions(proxy.address());
  ASSERT_FALSE(Dial(o, "cube:4000").ok());
  internal::metrics::Registry registry;
  // The samples live in the process-wide metrics; registering those with a local registry makes
  // them readable as text.
  internal::metrics::DefaultOutgoingHTTPMetrics().RegisterWith(registry);
  auto text = internal::metrics::GatherText(registry);
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(*text,
              HasSubstr("orvane_secure_socks_requests_duration_count{code=\"4\",datasource=\"" +
                        o.DatasourceName + "\",datasource_type=\"cube\"} 1"));
}

// A proxy that accepts and then says nothing: the dial ends with the context or at its time
// limit, whichever comes first, and says which.
TEST(Socks5, AStalledProxyEndsWithTheContextOrTheDialTimeLimit) {
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // The kernel completes connections from the listen queue without an accept, so the client
  // connects and then stalls waiting for the method reply.
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  socklen_t len = sizeof(a);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  // Cancelled while the proxy keeps silent (the connection waits in the listen queue).
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto dialer = Client(InsecureOptions(address)).NewSecureSocksProxyContextDialer();
  ASSERT_TRUE(dialer.ok());
  // The accept returns only once the client has connected, so the cancellation comes after the
  // dial has begun. The accepted socket closes after cancel(), since an earlier close could show
  // up as EOF instead.
  std::thread canceller([&, cancel = cancel] {
    base::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
    cancel();
  });
  auto cancelled = (*dialer)(ctx, "tcp", "cube:4000");
  // Joined before the assertions, because a failing ASSERT returns from the test and would destroy
  // a running thread.
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::IsCanceled(cancelled.error()));
  EXPECT_EQ(DialOutcomeCode(cancelled.error()), "context_canceled_error");

  // The dial's own time limit covers the whole exchange, not only the connect.
  Options quick = InsecureOptions(address);
  // The background context has no deadline, so the 50 ms limit decides. Nobody accepts this
  // connection, and the wait for the proxy's first answer uses up the time.
  quick.Timeouts = TimeoutOptions{std::chrono::milliseconds(50), std::chrono::seconds(30)};
  auto timed_out = Dial(quick, "cube:4000");
  ASSERT_FALSE(timed_out.ok());
  EXPECT_THAT(timed_out.error().Message(), HasSubstr("i/o timeout"));
  EXPECT_EQ(DialOutcomeCode(timed_out.error()), "io_timeout_error");
  EXPECT_TRUE(base::IsNetTimeout(timed_out.error()));
}

}  // namespace
}  // namespace backend::proxy
