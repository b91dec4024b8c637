#include "pkg/plugin/cube_http_client.h"

#include "backend/datasource_metrics_middleware.h"
#include "backend/harcapture/capture_middleware.h"
#include "backend/http_client_provider.h"
#include "backend/http_settings.h"
#include "backend/httpclient/header_middlewares.h"
#include "backend/httpclient/middleware.h"

namespace pkg::plugin {

base::Result<backend::httpclient::Options> cubeHTTPClientOptions(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  auto made = backend::HTTPClientOptions(ctx, settings);
  if (made.error) return made.error;
  backend::httpclient::Options opts = std::move(made.options);
  // Cube's deadline is the request's; Cube's authorisation is the data source's own.
  opts.Timeouts.Timeout = base::Duration::zero();
  opts.BasicAuth.reset();
  // Header and alert forwarding are not applied to Cube; of the request context's middlewares
  // only the HAR feed is.
  opts.Middlewares = {backend::DataSourceMetricsMiddleware(),
                      backend::httpclient::CustomHeadersMiddleware(),
                      backend::httpclient::ContextualMiddlewareNamed(
                          {std::string(backend::harcapture::kMiddlewareName)})};
  return opts;
}

backend::httpclient::RoundTripperPtr newCubeHTTPClient(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings) {
  auto opts = cubeHTTPClientOptions(ctx, settings);
  auto client = opts.ok() ? backend::NewHTTPClient(*opts)
                          : base::Result<backend::httpclient::RoundTripperPtr>(opts.error());
  if (client.ok()) return std::move(client).value();
  // Settings that do not read still make an instance, whose queries report the settings'
  // own errors first; nothing is sent, so a proxy that cannot be used is never bypassed.
  base::Error err = base::Prefix("invalid HTTP client settings", client.error());
  return backend::httpclient::MakeRoundTripper(
      [err](const backend::httpclient::Request&) -> base::Result<backend::httpclient::Response> {
        return err;
      });
}

}  // namespace pkg::plugin
