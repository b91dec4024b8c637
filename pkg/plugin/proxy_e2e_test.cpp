// The outgoing road to Cube end to end, against peers written by others: the real plugin
// executable, called over its socket by the stand-in host, reaches the development server
// through Debian's microsocks (user and password) behind Debian's stunnel4 (TLS 1.3, client
// certificate required), or directly, or through stunnel4 in front of the development server
// (a private authority and a client certificate for the Cube endpoint). Certificates are made
// with openssl below TMPDIR. HAR documents are read back by har-validator, metrics by promtool.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "backend/proxy/test_certs_for_test.h"
#include "base/json_value.h"
#include "base/source_tree_for_test.h"
#include "base/temp_for_test.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "internal/metrics/promtool_for_test.h"
#include "tools/cube-devserver/dev_server.h"
#include "tools/testhost/testhost.h"

extern char** environ;

namespace pkg::plugin {
namespace {

using backend::proxy::TestPKI;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::cube_devserver::DevServer;
using tools::cube_devserver::Fault;
using tools::testhost::Plugin;
using tools::testhost::Process;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kSecret[] = "e2e-api-secret-Kq93";
constexpr char kProxyUser[] = "proxyuser";
constexpr char kProxyPassword[] = "proxy-pass-Wz41";
// microsocks binds its connections to Cube to this address, so the server sees who came.
constexpr char kProxyOutbound[] = "127.0.0.2";

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A loopback port held bound but not listening: connecting to it is refused, and no other
// process can take it meanwhile (a port found free and let go could be bound by another test
// before the connection is tried).
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Whether the process itself listens on the loopback port: a port found free can be bound by
// another test's server before the peer started for it binds it, and that peer then ends while
// the other answers on the port.
bool ListensOn(pid_t pid, int port) {
  std::set<std::string> inodes;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char local[64];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid,
        timeout, inode;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >>
        uid >> timeout >> inode;
    if (state == "0A" && local_address == local) inodes.insert("socket:[" + inode + "]");
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (inodes.count(fs::read_symlink(fd.path(), link_ec).string()) > 0) return true;
  }
  return false;
}

// Waits for a peer to listen; false when it ended or did not within the time.
bool WaitListening(Process& p, int port) {
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (ListensOn(p.pid(), port)) return true;
    if (p.Wait(0ms)) return false;
  }
  return false;
}

std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

class ProxyEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new Peers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  struct Peers {
    TestPKI pki, rogue;
    std::string proxy_cert, proxy_key, plugin_cert, plugin_key, cube_cert, cube_key;
    std::string cube_client_cert, cube_client_key, rogue_cert, rogue_key;
    std::unique_ptr<DevServer> server;
    std::unique_ptr<Process> microsocks, stunnel;
    int socks_port = 0, tls_socks_port = 0, tls_cube_port = 0;
    std::unique_ptr<Plugin> plugin;
    std::string error;

    Peers() {
      if (!pki.Init("proxy-e2e") || !pki.Issue("proxy.test", proxy_cert, proxy_key) ||
          !pki.Issue("plugin", plugin_cert, plugin_key) ||
          !pki.Issue("cube.test", cube_cert, cube_key) ||
          !pki.Issue("cube-client", cube_client_cert, cube_client_key) ||
          !rogue.Init("proxy-e2e-rogue") || !rogue.Issue("plugin", rogue_cert, rogue_key)) {
        error = "openssl could not make the certificates";
        return;
      }
      tools::cube_devserver::ServerOptions options;
      options.auth.api_secret = kSecret;
      server = std::make_unique<DevServer>(options);
      if (auto err = server->Start()) {
        error = err.Message();
        return;
      }
      // A port picked here may be taken before the peer binds it: try a few.
      for (int attempt = 0; attempt < 5 && !microsocks; ++attempt) {
        socks_port = FreePort();
        auto p = Process::Spawn("/usr/bin/microsocks",
                                {"-i", "127.0.0.1", "-p", std::to_string(socks_port), "-u",
                                 kProxyUser, "-P", kProxyPassword, "-b", kProxyOutbound},
                                Environment());
        if (p.ok() && WaitListening(**p, socks_port)) microsocks = std::move(p).value();
      }
      for (int attempt = 0; attempt < 5 && !stunnel; ++attempt) {
        tls_socks_port = FreePort();
        tls_cube_port = FreePort();
        std::string conf = (pki.dir / "stunnel.conf").string();
        std::ofstream(conf) << "foreground = yes\npid =\ndebug = warning\n"
                            << Service("socks", tls_socks_port, socks_port, proxy_cert, proxy_key)
                            << Service("cube", tls_cube_port, server->port(), cube_cert, cube_key);
        auto p = Process::Spawn("/usr/bin/stunnel4", {conf}, Environment());
        if (p.ok() && WaitListening(**p, tls_socks_port) && WaitListening(**p, tls_cube_port)) {
          stunnel = std::move(p).value();
        }
      }
      if (!microsocks || !stunnel) {
        error = "microsocks or stunnel4 did not start";
        return;
      }
      auto started = Plugin::Start({});
      if (!started.ok()) {
        error = started.error().Message();
        return;
      }
      plugin = std::move(started).value();
    }
    ~Peers() {
      if (plugin) {
        (void)plugin->Shutdown();
        plugin->Wait();
      }
    }
    std::string Service(const std::string& name, int accept, int connect, const std::string& cert,
                        const std::string& key) const {
      return "[" + name + "]\naccept = 127.0.0.1:" + std::to_string(accept) +
             "\nconnect = 127.0.0.1:" + std::to_string(connect) + "\ncert = " + cert +
             "\nkey = " + key + "\nCAfile = " + pki.ca_cert +
             "\nverifyChain = yes\nrequireCert = yes\nsslVersionMin = TLSv1.3\n";
    }
  };

  void SetUp() override {
    ASSERT_NE(peers_, nullptr);
    ASSERT_EQ(peers_->error, "");
    peers_->server->Reset();
  }

  // The host's configuration of its secure proxy, as every request carries it.
  std::map<std::string, std::string> HostProxy(int port = -1) const {
    return {
        {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true"},
        {"OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS",
         "127.0.0.1:" + std::to_string(port < 0 ? peers_->tls_socks_port : port)},
        {"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL", TestPKI::Read(peers_->plugin_cert)},
        {"OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL", TestPKI::Read(peers_->plugin_key)},
        {"OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT_VALS", TestPKI::Read(peers_->pki.ca_cert)},
        {"OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.test"}};
  }

  struct Source {
    std::string extra_json;  // members added to the settings object
    std::map<std::string, std::string> secrets;
    std::string url;  // empty: the development server, plain
    std::map<std::string, std::string> host;
    int64_t id = 0;  // 0: a data source of its own
  };

  // A data source of its own for each call, so no instance is shared between cases.
  pluginv2::PluginContext Context(const Source& s) {
    pluginv2::PluginContext pc;
    pc.set_orgid(1);
    pc.set_pluginid("orvane-cube-datasource");
    for (const auto& [k, v] : s.host) (*pc.mutable_orvaneconfig())[k] = v;
    auto* ds = pc.mutable_datasourceinstancesettings();
    int64_t id = s.id != 0 ? s.id : ++next_id_;
    ds->set_id(id);
    ds->set_uid("proxy-e2e-" + std::to_string(id));
    ds->set_name("Cube");
    ds->set_url(s.url.empty() ? peers_->server->URL() : s.url);
    ds->set_jsondata(R"({"deploymentType":"self-hosted","networkErrorRetries":0)" + s.extra_json +
                     "}");
    (*ds->mutable_decryptedsecurejsondata())["apiSecret"] = kSecret;
    for (const auto& [k, v] : s.secrets) (*ds->mutable_decryptedsecurejsondata())[k] = v;
    ds->set_lastupdatedms(1700000000000);
    return pc;
  }

  pluginv2::DataResponse Query(const Source& s, std::map<std::string, std::string> headers = {},
                               pluginv2::QueryDataResponse* whole = nullptr) {
    pluginv2::QueryDataRequest req;
    *req.mutable_plugincontext() = Context(s);
    req.set_format(pluginv2::JSON);
    for (const auto& [k, v] : headers) (*req.mutable_headers())[k] = v;
    auto* q = req.add_queries();
    q->set_refid("A");
    q->set_json(R"({"measures":["orders.count"]})");
    q->mutable_timerange()->set_fromepochms(1700000000000);
    q->mutable_timerange()->set_toepochms(1700003600000);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pluginv2::QueryDataResponse resp;
    grpc::Status status =
        pluginv2::Data::NewStub(peers_->plugin->Channel())->QueryData(&ctx, req, &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (whole != nullptr) *whole = resp;
    auto it = resp.responses().find("A");
    return it == resp.responses().end() ? pluginv2::DataResponse() : it->second;
  }

  std::string Metrics() {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    pluginv2::CollectMetricsRequest req;
    pluginv2::CollectMetricsResponse resp;
    grpc::Status status =
        pluginv2::Diagnostics::NewStub(peers_->plugin->Channel())->CollectMetrics(&ctx, req, &resp);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return resp.metrics().prometheus();
  }

  // Where the development server saw its requests come from.
  std::vector<std::string> Origins() const {
    std::vector<std::string> out;
    for (const auto& r : peers_->server->Requests()) out.push_back(r.remote_addr);
    return out;
  }

  Source Proxied() const {
    Source s;
    s.extra_json = R"(,"enableSecureSocksProxy":true,"secureSocksProxyUsername":")" +
                   std::string(kProxyUser) + "\"";
    s.secrets = {{"secureSocksProxyPassword", kProxyPassword}};
    s.host = HostProxy();
    return s;
  }

  static Peers* peers_;
  // Across the suite: the plugin keeps an instance per data source ID.
  static int64_t next_id_;
};

ProxyEndToEndTest::Peers* ProxyEndToEndTest::peers_ = nullptr;
int64_t ProxyEndToEndTest::next_id_ = 0;

TEST_F(ProxyEndToEndTest, AProxiedQueryPassesTheProxyAndOneWithoutItGoesDirect) {
  auto proxied = Query(Proxied());
  EXPECT_EQ(proxied.error(), "");
  EXPECT_EQ(proxied.frames_size(), 1);
  EXPECT_THAT(Origins(), ::testing::Each(std::string(kProxyOutbound)));
  EXPECT_FALSE(Origins().empty());

  peers_->server->Reset();
  Source direct = Proxied();
  direct.extra_json = "";  // the host offers its proxy, the data source does not enable it
  auto plain = Query(direct);
  EXPECT_EQ(plain.error(), "");
  EXPECT_THAT(Origins(), ::testing::Each(std::string("127.0.0.1")));
  EXPECT_FALSE(Origins().empty());
}

TEST_F(ProxyEndToEndTest, ProxyFailuresAreDownstreamAndNothingReachesCube) {
  struct Case {
    std::string name;
    Source source;
    std::string error;
  };
  Source wrong_password = Proxied();
  wrong_password.secrets["secureSocksProxyPassword"] = "not-the-password";
  Source untrusted = Proxied();
  untrusted.host["OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT_VAL"] =
      TestPKI::Read(peers_->rogue_cert);
  untrusted.host["OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY_VAL"] =
      TestPKI::Read(peers_->rogue_key);
  Source down = Proxied();
  const RefusingPort nobody;
  ASSERT_NE(nobody.port(), 0);
  down.host = HostProxy(nobody.port());
  Case cases[] = {
      {"wrong password", wrong_password, "username/password authentication failed"},
      {"untrusted client certificate", untrusted, ": tls: "},
      {"proxy down", down, "connect: connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peers_->server->Reset();
    auto r = Query(c.source);
    EXPECT_THAT(r.error(), HasSubstr(c.error)) << r.error();
    EXPECT_THAT(r.error(), HasSubstr("socks connect tcp"));
    EXPECT_EQ(r.errorsource(), "downstream");
    EXPECT_GE(r.status(), 500);
    EXPECT_EQ(r.frames_size(), 0);
    EXPECT_TRUE(peers_->server->Requests().empty());
  }
}

TEST_F(ProxyEndToEndTest, PrivateAuthorityAndClientCertificateForCubeDirectAndProxied) {
  Source tls;
  tls.url = "https://127.0.0.1:" + std::to_string(peers_->tls_cube_port);
  tls.extra_json = R"(,"tlsAuth":true,"tlsAuthWithCACert":true,"serverName":"cube.test")";
  tls.secrets = {{"tlsCACert", TestPKI::Read(peers_->pki.ca_cert)},
                 {"tlsClientCert", TestPKI::Read(peers_->cube_client_cert)},
                 {"tlsClientKey", TestPKI::Read(peers_->cube_client_key)}};
  auto direct = Query(tls);
  EXPECT_EQ(direct.error(), "");
  EXPECT_EQ(direct.frames_size(), 1);

  Source both = Proxied();
  both.url = tls.url;
  both.extra_json += tls.extra_json;
  both.secrets.insert(tls.secrets.begin(), tls.secrets.end());
  auto proxied = Query(both);
  EXPECT_EQ(proxied.error(), "");
  EXPECT_EQ(proxied.frames_size(), 1);

  // Without the client certificate Cube's TLS front refuses the connection.
  Source anonymous = tls;
  anonymous.extra_json = R"(,"tlsAuthWithCACert":true,"serverName":"cube.test")";
  anonymous.secrets.erase("tlsClientCert");
  anonymous.secrets.erase("tlsClientKey");
  EXPECT_NE(Query(anonymous).error(), "");
}

TEST_F(ProxyEndToEndTest, ACapturedQueryListsItsCubeExchangesWithSecretsRedacted) {
  Fault wait;
  wait.action = Fault::Action::kContinueWait;
  wait.stage = "Executing query";
  wait.times = 1;
  peers_->server->Script({wait});
  pluginv2::QueryDataResponse whole;
  auto captured = Query(Proxied(), {{"X-Orvane-HAR-Capture", "true"}}, &whole);
  EXPECT_EQ(captured.error(), "");
  std::string key = "__har__proxy-e2e-" + std::to_string(next_id_);
  ASSERT_EQ(whole.responses().count(key), 1u);
  const auto& entry = whole.responses().at(key);
  ASSERT_EQ(entry.frames_size(), 1);
  auto frame = base::json::Parse(entry.frames(0));
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  const base::json::Value* har = frame->Find("schema")->Find("meta")->Find("custom")->Find("har");
  ASSERT_NE(har, nullptr);
  const std::string& text = har->as_string();
  EXPECT_THAT(text, Not(HasSubstr(kSecret)));
  EXPECT_THAT(text, Not(HasSubstr("Bearer")));
  EXPECT_THAT(text, HasSubstr(R"({"name":"Authorization","value":"REDACTED"})"));
  auto doc = base::json::Parse(text);
  ASSERT_TRUE(doc.ok());
  const auto& entries = doc->Find("log")->Find("entries")->as_array();
  ASSERT_EQ(entries.size(), 2u);  // the "Continue wait" answer and the final one
  for (const auto& e : entries) {
    EXPECT_THAT(e.Find("request")->Find("url")->as_string(), HasSubstr("/cubejs-api/v1/load"));
    EXPECT_EQ(e.Find("response")->Find("status")->as_number(), 200);
  }
  EXPECT_THAT(entries[0].Find("response")->Find("content")->Find("text")->as_string(),
              HasSubstr("Continue wait"));

  std::string path;
  int fd = base::MakeTempFile("har-e2e", &path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  auto script = base::FindInSourceTree("tools/testpeers/har-check.mjs", OV_SOURCE_DIR);
  ASSERT_TRUE(script.ok()) << script.error().Message();
  FILE* p = ::popen(("node " + script->string() + " " + path + " 2>&1").c_str(), "r");
  std::string verdict;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) verdict.append(buf, n);
  int status = ::pclose(p);
  ::unlink(path.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0) << verdict;
  EXPECT_EQ(verdict, "valid\n");

  // Without the header the answer holds the query alone.
  pluginv2::QueryDataResponse plain;
  Query(Proxied(), {}, &plain);
  EXPECT_EQ(plain.responses().size(), 1u);
}

TEST_F(ProxyEndToEndTest, MetricsCountProxiedAndDirectCallsAndPromtoolAcceptsThem) {
  // Two queries of one data source: the second reuses the proxied connection of the first.
  Source proxied = Proxied();
  proxied.id = ++next_id_;
  EXPECT_EQ(Query(proxied).error(), "");
  EXPECT_EQ(Query(proxied).error(), "");
  Source direct;
  Query(direct);
  std::string text = Metrics();
  auto [code, out] = internal::metrics::Promtool(text);
  EXPECT_EQ(code, 0) << out;
  // The value of the sample with exactly these labels, -1 when there is none.
  auto sample = [&](const std::string& series) {
    size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return -1.0;
    return std::stod(text.substr(at + series.size() + 2));
  };
  for (const char* proxied : {"true", "false"}) {
    SCOPED_TRACE(proxied);
    EXPECT_GE(sample(std::string("plugins_datasource_request_total{code=\"200\","
                                 "datasource_type=\"orvane-cube-datasource\","
                                 "endpoint=\"queryData\",method=\"GET\","
                                 "secure_socks_ds_proxy_enabled=\"") +
                     proxied + "\"}"),
              1);
    EXPECT_EQ(sample(std::string("plugins_datasource_request_in_flight{datasource_type=\"orvane-"
                                 "cube-datasource\",endpoint=\"queryData\",secure_socks_ds_proxy_"
                                 "enabled=\"") +
                     proxied + "\"}"),
              0);
  }
  const std::string proxied_total =
      "plugins_datasource_request_total{code=\"200\",datasource_type=\"orvane-cube-datasource\","
      "endpoint=\"queryData\",method=\"GET\",secure_socks_ds_proxy_enabled=\"true\"}";
  const std::string dials =
      "orvane_secure_socks_requests_duration_count{code=\"0\",datasource=\"Cube\","
      "datasource_type=\"orvane-cube-datasource\"}";
  // Each other case of the suite that ran in this process dialled once per request at most.
  EXPECT_GE(sample(proxied_total), 2);
  EXPECT_GE(sample(dials), 1);
  EXPECT_LT(sample(dials), sample(proxied_total));
}

}  // namespace
}  // namespace pkg::plugin
