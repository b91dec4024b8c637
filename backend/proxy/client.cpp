/*
 * Turns a data source's options into a dial function that reaches targets through the proxy. The
 * Client constructor settles the options once, so later calls only read them.
 * NewSecureSocksProxyContextDialer builds the TLS context and hands both to a closure that
 * outlives the client. Each call of that closure runs DialThroughProxy (TCP, optional TLS,
 * SOCKS5), then derives a metric label from the raw error before wrapping it for the caller.
 */
#include "backend/proxy/client.h"

#include <cstdlib>

#include "backend/log/logger.h"
#include "backend/proxy/socks5.h"
#include "backend/proxy/tls_config.h"
#include "base/format.h"
#include "base/strings.h"
#include "experimental/status/error_with_source.h"
#include "internal/metrics/outgoing_http_metrics.h"

namespace backend::proxy {

namespace {

// Unset and empty both come back as an empty string, so a caller that must tell them apart has to
// use getenv itself.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A value that ParseBool rejects counts as false.
bool EnvTrue(const char* name) {
  auto b = base::ParseBool(Env(name));
  return b.ok() && *b;
}

// host and port of "host:port" or "[v6]:port"; false without a valid port.
bool SplitTarget(std::string_view addr, std::string& host, uint16_t& port) {
  // The last colon separates the port, so "[::1]:80" gives "[::1]" and 80, and the brackets are
  // then stripped.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto p = base::ParseInt(addr.substr(colon + 1));
  if (!p.ok() || *p < 0 || *p > 65535) return false;
  port = static_cast<uint16_t>(*p);
  return true;
}

// One SOCKS5 dial through the proxy, with TLS to the proxy when tls is set.
base::Result<base::UniqueFd> DialThroughProxy(const base::Context& ctx, const Options& o,
                                              const SSLCtxPtr& tls, std::string_view addr) {
  const ClientCfg& cfg = *o.ClientCfg;
  const TimeoutOptions& t = *o.Timeouts;
  // One deadline covers connect, TLS and SOCKS5 together, and the earlier limit wins: with a 30 s
  // timeout and 10 s left in the context, the dial gets 10 s.
  auto deadline = base::SteadyClock::now() + t.Timeout;
  if (auto ctx_deadline = ctx.Deadline(); ctx_deadline && *ctx_deadline < deadline) {
    deadline = *ctx_deadline;
  }
  std::string path = cfg.ProxyAddress + "->" + std::string(addr);
  // Failures leave through this wrapper, which names both ends of the path and gives the error the
  // network trait that DialOutcomeCode looks for.
  auto fail = [&](base::Error cause) {
    return base::MakeError<NetOpError>("socks connect", path, std::move(cause));
  };
  std::string host;
  uint16_t port = 0;
  // Checked before dialing, so a malformed target never opens a connection to the proxy.
  if (!SplitTarget(addr, host, port)) {
    return fail(base::NewError(base::Format("address %s: missing port in address", addr)));
  }
  auto stream = Stream::DialTCP(ctx, deadline, cfg.ProxyAddress, t.KeepAlive);
  if (!stream.ok()) return fail(stream.error());
  if (tls) {
    std::string server_name = cfg.ServerName;
    uint16_t unused = 0;
    // The result can be ignored because SplitTarget fills in the host before it looks at the port.
    if (server_name.empty()) SplitTarget(cfg.ProxyAddress, server_name, unused);
    // TLS must be up before Socks5Connect, which writes the user name and password to the stream
    // as they are.
    if (auto err = stream->StartTLS(tls, server_name)) return fail(err);
  }
  std::optional<SocksAuth> auth;
  if (o.Auth) auth = SocksAuth{o.Auth->Username, o.Auth->Password};
  if (auto err = Socks5Connect(*stream, host, port, auth)) return fail(err);
  auto fd = std::move(stream).value().Detach();
  if (!fd.ok()) return fail(fd.error());
  return std::move(fd).value();
}

}  // namespace

std::optional<ClientCfg> ClientCfgFromEnvironment() {
  // Unset leaves the decision to the other variables; only a value that is set and not true
  // switches the proxy off.
  const char* enabled = std::getenv("OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED");
  if (enabled != nullptr && !EnvTrue("OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED")) {
    return std::nullopt;
  }
  ClientCfg cfg;
  cfg.ProxyAddress = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS");
  if (cfg.ProxyAddress.empty()) return std::nullopt;
  // Returns before the certificate variables are looked at, so they may be missing in this mode.
  if (EnvTrue("OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE")) {
    cfg.AllowInsecure = true;
    return cfg;
  }
  std::string cert_path = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT");
  std::string key_path = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY");
  std::string roots = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT");
  cfg.ServerName = Env("OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME");
  if (cert_path.empty() || key_path.empty() || roots.empty() || cfg.ServerName.empty()) {
    return std::nullopt;
  }
  // Only the file contents go into the configuration; the path fields stay empty.
  auto cert = ReadFile(cert_path);
  auto key = ReadFile(key_path);
  if (!cert.ok() || !key.ok()) return std::nullopt;
  cfg.ClientCertVal = std::move(cert).value();
  cfg.ClientKeyVal = std::move(key).value();
  // Several root files are separated by spaces, and one unreadable file rejects the whole
  // configuration.
  for (const std::string& path : base::Split(roots, " ")) {
    auto root = ReadFile(path);
    if (!root.ok()) return std::nullopt;
    cfg.RootCAsVals.push_back(std::move(root).value());
  }
  return cfg;
}

Client::Client(std::optional<Options> opts) : opts_(std::move(opts)) {
  if (!opts_) return;
  if (!opts_->Timeouts) opts_->Timeouts = TimeoutOptions{};
  // The environment is read here and not again, so later changes to it don't reach this client.
  if (!opts_->ClientCfg) opts_->ClientCfg = ClientCfgFromEnvironment();
}

bool Client::SecureSocksProxyEnabled() const {
  return opts_ && opts_->Enabled && opts_->ClientCfg.has_value();
}

base::Error Client::ConfigureSecureSocksHTTPProxy(Transport& transport) const {
  if (!SecureSocksProxyEnabled()) return {};
  auto dialer = NewSecureSocksProxyContextDialer();
  // On failure the transport keeps the dialer it had.
  if (!dialer.ok()) return dialer.error();
  transport.DialContext = std::move(dialer).value();
  return {};
}

base::Result<DialContextFunc> Client::NewSecureSocksProxyContextDialer() const {
  if (!SecureSocksProxyEnabled()) return base::NewError("proxy not enabled");
  // Left null for plain TCP; DialThroughProxy takes a null context as the sign to skip TLS.
  SSLCtxPtr tls;
  if (!opts_->ClientCfg->AllowInsecure) {
    auto made = NewTLSConfig(*opts_->ClientCfg);
    if (!made.ok()) return base::Errorf("instantiating tls dialer: %w", made.error());
    tls = std::move(made).value();
  }
  // The closure owns a copy instead of capturing this, so it stays usable after the client is
  // destroyed.
  Options o = *opts_;
  return DialContextFunc([o = std::move(o), tls = std::move(tls)](
                             const base::Context& ctx, std::string_view network,
                             std::string_view addr) -> base::Result<base::UniqueFd> {
    const log::Logger& logger = log::Default();
    // An ended context returns its own error, with no dial and no metric sample.
    if (ctx.Done()) {
      logger.Debug("context cancelled or deadline exceeded, returning context error");
      return ctx.Err();
    }
    auto start = base::SteadyClock::now();
    auto conn = DialThroughProxy(ctx, o, tls, addr);
    base::Error err = conn.ok() ? base::Error() : conn.error();
    std::string code = DialOutcomeCode(err);
    if (err) {
      if (base::HasTrait(err, base::kTraitNetworkOp)) {
        logger.Error("received opErr from dialer", "network", std::string(network), "addr",
                     std::string(addr), "opErr", err.Message(), "code", code);
      } else {
        logger.Error("received err from dialer", "network", std::string(network), "addr",
                     std::string(addr), "err", err.Message());
      }
    }
    // Failed dials are observed too, and the time includes the TLS and SOCKS5 exchanges.
    double seconds = std::chrono::duration<double>(base::SteadyClock::now() - start).count();
    internal::metrics::DefaultOutgoingHTTPMetrics()
        .SecureSocksRequestsDuration->WithLabelValues({code, o.DatasourceName, o.DatasourceType})
        .Observe(seconds);
    if (err) return experimental::status::DownstreamError(err);
    return std::move(conn).value();
  });
}

}  // namespace backend::proxy
