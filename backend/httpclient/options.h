// The options of an outgoing HTTP client built from a data source's settings: timeouts and
// connection limits, basic authentication, TLS, request signing, headers, labels and the
// middlewares that wrap every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/httpclient/header.h"
#include "backend/proxy/options.h"
#include "base/json_value.h"
#include "base/time.h"

namespace backend::httpclient {

// Declared without its definition because the middleware header includes this one; the shared
// pointers below need only the name. The structs that follow are plain settings grouped by
// concern, and Options gathers them together with the middleware list.
class Middleware;
using MiddlewarePtr = std::shared_ptr<const Middleware>;

// Durations and connection limits, with defaults that apply to whichever fields the caller leaves
// untouched.
struct TimeoutOptions {
  base::Duration Timeout = std::chrono::seconds(30);
  base::Duration DialTimeout = std::chrono::seconds(10);
  base::Duration KeepAlive = std::chrono::seconds(30);
  base::Duration TLSHandshakeTimeout = std::chrono::seconds(10);
  base::Duration ExpectContinueTimeout = std::chrono::seconds(1);
  int64_t MaxConnsPerHost = 0;  // no limit
  int64_t MaxIdleConns = 100;
  int64_t MaxIdleConnsPerHost = 100;
  base::Duration IdleConnTimeout = std::chrono::seconds(90);
};

struct BasicAuthOptions {
  std::string User;
  std::string Password;
};

struct TLSOptions {
  std::string CACertificate;
  std::string ClientCertificate;
  std::string ClientKey;
  bool InsecureSkipVerify = false;
  std::string ServerName;
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
};

// Parameters for request signing. They are all plain text and start out empty.
struct SigV4Config {
  std::string AuthType;
  std::string Profile;
  std::string Service;
  std::string AccessKey;
  std::string SecretKey;
  std::string SessionToken;
  std::string AssumeRoleARN;
  std::string ExternalID;
  std::string Region;
};

struct Options {
  TimeoutOptions Timeouts;
  std::optional<BasicAuthOptions> BasicAuth;
  std::optional<TLSOptions> TLS;
  std::optional<SigV4Config> SigV4;
  std::optional<proxy::Options> ProxyOptions;
  // The type is qualified because the member has the same name and would otherwise clash with it
  // inside this struct.
  httpclient::Header Header;
  std::map<std::string, base::json::Value> CustomOptions;
  std::map<std::string, std::string> Labels;
  std::vector<MiddlewarePtr> Middlewares;
  bool ForwardHTTPHeaders = false;
};

}  // namespace backend::httpclient
