// The settings of an outgoing HTTP client as a data source or app stores them (JSON settings
// and decrypted secure settings), parsed into typed fields, and the client options made from
// them, including the secure SOCKS proxy a data source may have to dial through.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backend/common.h"
#include "backend/httpclient/options.h"
#include "backend/proxy/options.h"
#include "base/context.h"
#include "base/json_value.h"
#include "base/result.h"
#include "base/time.h"

namespace backend {

inline constexpr std::string_view kForceTLS13Toggle = "pluginsForceTls13";
inline constexpr uint16_t kTLSVersion13 = 0x0304;

using SecureSettings = std::map<std::string, std::string>;

struct HTTPSettings {
  std::string Access;
  std::string URL;
  bool BasicAuthEnabled = false;
  std::string BasicAuthUser;
  std::string BasicAuthPassword;
  httpclient::Header Header;
  base::Duration Timeout{};
  base::Duration DialTimeout{};
  base::Duration KeepAlive{};
  base::Duration TLSHandshakeTimeout{};
  base::Duration ExpectContinueTimeout{};
  int64_t MaxConnsPerHost = 0;
  int64_t MaxIdleConns = 0;
  int64_t MaxIdleConnsPerHost = 0;
  base::Duration IdleConnTimeout{};
  bool TLSClientAuth = false;
  bool TLSAuthWithCACert = false;
  bool TLSSkipVerify = false;
  std::string TLSServerName;
  std::string TLSCACert;
  std::string TLSClientCert;
  std::string TLSClientKey;
  bool SigV4Auth = false;
  std::string SigV4Region;
  std::string SigV4AssumeRoleARN;
  std::string SigV4AuthType;
  std::string SigV4ExternalID;
  std::string SigV4Profile;
  std::string SigV4AccessKey;
  std::string SigV4SecretKey;
  std::string SigV4SessionToken;
  base::json::Value JSONData;
  SecureSettings SecureJSONData;

  // The plain conversion to client options.
  httpclient::Options HTTPClientOptions() const;
};

// Reads the settings keys of an outgoing client. Absent durations and limits take the client
// defaults, present ones that are not numbers are zero; flags count only as JSON booleans.
// Fails on JSON that does not decode to an object, and on a text key holding another kind of
// value ("url", "basicAuthUser", "serverName", the signing texts, custom header names).
base::Result<HTTPSettings> parseHTTPSettings(std::string_view json_data,
                                             const SecureSettings& secure);

// The client options of a data source: its settings, basic authentication from the instance
// settings, the data source labels, the TLS 1.3 toggle of the host and the secure proxy. On a
// failure the options built so far come back with the error.
struct HTTPClientOptionsResult {
  httpclient::Options options;
  base::Error error;
};
HTTPClientOptionsResult HTTPClientOptions(const base::Context& ctx,
                                          const DataSourceInstanceSettings& settings);
HTTPClientOptionsResult HTTPClientOptions(const base::Context& ctx,
                                          const AppInstanceSettings& settings);

// The secure proxy options of a data source: none when the settings do not enable the proxy.
base::Result<std::optional<proxy::Options>> ProxyOptions(
    const DataSourceInstanceSettings& settings, const std::optional<proxy::ClientCfg>& client_cfg);
// The same, with the proxy client configuration of the context's host configuration.
base::Result<std::optional<proxy::Options>> ProxyOptionsFromContext(
    const base::Context& ctx, const DataSourceInstanceSettings& settings);

}  // namespace backend
