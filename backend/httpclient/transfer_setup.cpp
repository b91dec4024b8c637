#include "backend/httpclient/transfer_setup.h"

#include <chrono>

namespace backend::httpclient {

namespace {

long Millis(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

long Seconds(base::Duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string HostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

// libcurl's name of a TLS version number (0x0301 = TLS 1.0 ... 0x0304 = TLS 1.3).
long MinVersion(uint16_t v) {
  switch (v) {
    case 0x0301:
      return CURL_SSLVERSION_TLSv1_0;
    case 0x0302:
      return CURL_SSLVERSION_TLSv1_1;
    case 0x0303:
      return CURL_SSLVERSION_TLSv1_2;
    case 0x0304:
      return CURL_SSLVERSION_TLSv1_3;
    default:
      return CURL_SSLVERSION_DEFAULT;
  }
}

long MaxVersion(uint16_t v) {
  switch (v) {
    case 0x0301:
      return CURL_SSLVERSION_MAX_TLSv1_0;
    case 0x0302:
      return CURL_SSLVERSION_MAX_TLSv1_1;
    case 0x0303:
      return CURL_SSLVERSION_MAX_TLSv1_2;
    case 0x0304:
      return CURL_SSLVERSION_MAX_TLSv1_3;
    default:
      return CURL_SSLVERSION_MAX_DEFAULT;
  }
}

void SetBlob(CURL* h, CURLoption option, const std::string& pem) {
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, option, &blob);
}

}  // namespace

TransferSetup::TransferSetup(const TransportOptions& opts, DialForwarder* forwarder,
                             const base::Context& ctx, const URL& url)
    : opts_(opts), forwarder_(forwarder), ctx_(ctx) {
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  std::string host = url.Hostname();
  target_ = HostPort(host, port);
  // A server name of its own: the address names it, so that libcurl sends and verifies it,
  // while the connection goes to the address's host.
  std::string name = opts.TLS && url.scheme == "https" ? opts.TLS->ServerName : std::string();
  std::string connect_host = host;
  if (!name.empty() && name != host) {
    URL named = url;
    named.host = HostPort(name, port);
    if (url.Port().empty())
      named.host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
    url_ = named.String();
    extra_headers_.push_back("Host: " + url.host);
    connect_host = name;
  }
  if (opts.DialContext && forwarder_ != nullptr) {
    // The dialer connects by name; libcurl connects to the forwarder, and never looks the name
    // up itself.
    std::string entry =
        connect_host + ":" + port + ":127.0.0.1:" + std::to_string(forwarder_->port());
    connect_to_.reset(curl_slist_append(nullptr, entry.c_str()));
  } else if (connect_host != host) {
    std::string entry = connect_host + ":" + port + ":" + host + ":" + port;
    connect_to_.reset(curl_slist_append(nullptr, entry.c_str()));
  }
}

void TransferSetup::Apply(CURL* h) {
  if (!url_.empty()) curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  if (connect_to_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_.get());
  if (opts_.DialContext && forwarder_ != nullptr) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &TransferSetup::OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    // Every connection goes through the dialer: no proxy of the environment, and no redirect
    // to another host, whose name the dialer would not be given.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (opts_.TLS) {
    const TLSOptions& tls = *opts_.TLS;
    if (!tls.CACertificate.empty()) SetBlob(h, CURLOPT_CAINFO_BLOB, tls.CACertificate);
    if (!tls.ClientCertificate.empty()) {
      SetBlob(h, CURLOPT_SSLCERT_BLOB, tls.ClientCertificate);
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!tls.ClientKey.empty()) {
      SetBlob(h, CURLOPT_SSLKEY_BLOB, tls.ClientKey);
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (tls.InsecureSkipVerify) {
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (tls.MinVersion != 0 || tls.MaxVersion != 0) {
      curl_easy_setopt(h, CURLOPT_SSLVERSION,
                       MinVersion(tls.MinVersion) | MaxVersion(tls.MaxVersion));
    }
  }
  base::Duration connect = opts_.DialTimeout + opts_.TLSHandshakeTimeout;
  if (connect > base::Duration::zero()) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::max(Millis(connect), 1L));
  }
  if (opts_.Timeout > base::Duration::zero()) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(Millis(opts_.Timeout), 1L));
  }
  if (long idle = Seconds(opts_.KeepAlive); idle > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, idle);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, idle);
  }
}

curl_socket_t TransferSetup::OpenSocket(void* self, curlsocktype purpose, curl_sockaddr*) {
  auto* s = static_cast<TransferSetup*>(self);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto fd = s->opts_.DialContext(s->ctx_, "tcp", s->target_);
  if (!fd.ok()) {
    s->dial_error_ = fd.error();
    return CURL_SOCKET_BAD;
  }
  auto joined = s->forwarder_->Expect(std::move(fd).value());
  if (!joined.ok()) {
    s->dial_error_ = joined.error();
    return CURL_SOCKET_BAD;
  }
  return *joined;
}

TransportOptions TransportOptionsFrom(const Options& opts) {
  TransportOptions t;
  t.TLS = opts.TLS;
  t.Timeout = opts.Timeouts.Timeout;
  t.DialTimeout = opts.Timeouts.DialTimeout;
  t.TLSHandshakeTimeout = opts.Timeouts.TLSHandshakeTimeout;
  t.KeepAlive = opts.Timeouts.KeepAlive;
  t.IdleConnTimeout = opts.Timeouts.IdleConnTimeout;
  t.MaxIdleConns = opts.Timeouts.MaxIdleConns;
  t.MaxIdleConnsPerHost = opts.Timeouts.MaxIdleConnsPerHost;
  return t;
}

}  // namespace backend::httpclient
