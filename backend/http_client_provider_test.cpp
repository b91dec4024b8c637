#include "backend/http_client_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/datasource_metrics_middleware.h"
#include "backend/httpclient/header_middlewares.h"
#include "backend/request_context.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/text_format.h"

namespace backend {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(HTTPClientProvider, MiddlewaresAddAuthenticationHeadersAndRecordMetrics) {
  internal::metrics::OutgoingHTTPMetrics metrics = internal::metrics::OutgoingHTTPMetrics::New();
  internal::metrics::Registry registry;
  metrics.RegisterWith(registry);

  httpclient::Request seen;
  auto server = httpclient::MakeRoundTripper([&](const httpclient::Request& req) {
    seen = req;
    httpclient::Response r;
    r.status_code = 201;
    r.body = std::string(300, 'x');
    return base::Result<httpclient::Response>(std::move(r));
  });
  httpclient::Options opts;
  opts.Labels = {{"datasource_type", "cube"}};
  opts.BasicAuth = httpclient::BasicAuthOptions{"admin", "pw"};
  opts.Header.Add("X-Gateway", "g1");
  opts.Header.Add("Host", "ignored");
  auto client = httpclient::RoundTripperFromMiddlewares(
      opts,
      {DataSourceMetricsMiddleware(metrics), httpclient::BasicAuthenticationMiddleware(),
       httpclient::CustomHeadersMiddleware()},
      server);
  httpclient::Request req;
  req.method = "POST";
  req.url = "http://cube/x";
  req.header.Set("X-Gateway", "replaced");
  req.context = WithEndpoint(base::Context(), kEndpointQueryData);
  ASSERT_TRUE(client->RoundTrip(req).ok());
  EXPECT_EQ(seen.header.Get("Authorization"), "Basic YWRtaW46cHc=");
  EXPECT_EQ(seen.header.Values("X-Gateway"), std::vector<std::string>{"g1"});
  EXPECT_FALSE(seen.header.Has("Host"));

  auto text = internal::metrics::GatherText(registry);
  ASSERT_TRUE(text.ok());
  const std::string labels =
      R"(code="201",datasource_type="cube",endpoint="queryData",method="POST",secure_socks_ds_proxy_enabled="false")";
  EXPECT_THAT(*text, HasSubstr("plugins_datasource_request_total{" + labels + "} 1"));
  EXPECT_THAT(*text,
              HasSubstr("plugins_datasource_request_duration_seconds_count{" + labels + "} 1"));
  EXPECT_THAT(
      *text,
      HasSubstr(
          R"(plugins_datasource_response_size_bytes_bucket{datasource_type="cube",endpoint="queryData",secure_socks_ds_proxy_enabled="false",le="512"} 1)"));
  EXPECT_THAT(
      *text,
      HasSubstr(
          R"(plugins_datasource_response_size{datasource_type="cube",endpoint="queryData",secure_socks_ds_proxy_enabled="false"} 300)"));
  EXPECT_THAT(
      *text,
      HasSubstr(
          R"(plugins_datasource_request_in_flight{datasource_type="cube",endpoint="queryData",secure_socks_ds_proxy_enabled="false"} 0)"));

  // Without a data source type nothing is recorded.
  internal::metrics::OutgoingHTTPMetrics unlabelled = internal::metrics::OutgoingHTTPMetrics::New();
  internal::metrics::Registry quiet;
  unlabelled.RegisterWith(quiet);
  auto plain = httpclient::RoundTripperFromMiddlewares(
      {}, {DataSourceMetricsMiddleware(unlabelled)}, server);
  ASSERT_TRUE(plain->RoundTrip(req).ok());
  EXPECT_THAT(*internal::metrics::GatherText(quiet), Not(HasSubstr("plugins_datasource")));
}

TEST(HTTPClientProvider, TransportFollowsTheOptionsAndTheProxy) {
  httpclient::Options opts;
  opts.Timeouts.DialTimeout = std::chrono::seconds(3);
  opts.TLS = httpclient::TLSOptions{};
  opts.TLS->ServerName = "cube.test";
  auto plain = HTTPTransportOptions(opts);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->DialContext);
  EXPECT_EQ(plain->DialTimeout, std::chrono::seconds(3));
  EXPECT_EQ(plain->TLS->ServerName, "cube.test");

  proxy::Options p;
  p.Enabled = true;
  proxy::ClientCfg cfg;
  cfg.ProxyAddress = "127.0.0.1:1";
  cfg.AllowInsecure = true;
  p.ClientCfg = cfg;
  opts.ProxyOptions = p;
  auto proxied = HTTPTransportOptions(opts);
  ASSERT_TRUE(proxied.ok());
  EXPECT_TRUE(proxied->DialContext);

  opts.ProxyOptions->ClientCfg->AllowInsecure = false;
  EXPECT_EQ(NewHTTPClient(opts).error().Message(),
            "instantiating tls dialer: one or more root ca are required");
}

}  // namespace
}  // namespace backend
