#include "backend/http_client_provider.h"

#include "backend/datasource_metrics_middleware.h"
#include "backend/httpclient/client.h"
#include "backend/httpclient/header_middlewares.h"
#include "backend/proxy/client.h"

namespace backend {

std::vector<httpclient::MiddlewarePtr> DefaultHTTPClientMiddlewares() {
  return {DataSourceMetricsMiddleware(), httpclient::BasicAuthenticationMiddleware(),
          httpclient::CustomHeadersMiddleware(), httpclient::ContextualMiddleware()};
}

base::Result<httpclient::TransportOptions> HTTPTransportOptions(const httpclient::Options& opts) {
  httpclient::TransportOptions transport = httpclient::TransportOptionsFrom(opts);
  proxy::Transport dial;
  if (auto err = proxy::Client(opts.ProxyOptions).ConfigureSecureSocksHTTPProxy(dial)) return err;
  transport.DialContext = std::move(dial.DialContext);
  return transport;
}

base::Result<httpclient::RoundTripperPtr> NewHTTPClient(const httpclient::Options& opts) {
  auto transport = HTTPTransportOptions(opts);
  if (!transport.ok()) return transport.error();
  auto client = std::make_shared<const httpclient::Client>(std::move(transport).value());
  std::vector<httpclient::MiddlewarePtr> middlewares =
      opts.Middlewares.empty() ? DefaultHTTPClientMiddlewares() : opts.Middlewares;
  return httpclient::RoundTripperFromMiddlewares(opts, middlewares, client);
}

}  // namespace backend
