// The data source's road to Cube. CubeClient::Send is the one place a request to Cube is built,
// authorised, sent and read; load, meta, SQL, the playground resources and the health check all
// go through it and keep their own wording of its failures. On top of it, Cube's load operation
// as one call: polling through "Continue wait" answers, retrying transient network failures and
// 502 answers with exponential backoff, and ending with either the final answer's body or an
// error that carries the status the host will see.
#pragma once

#include <string>
#include <string_view>

#include "backend/common.h"
#include "backend/httpclient/request.h"
#include "backend/httpclient/round_tripper.h"
#include "backend/log/logger.h"
#include "backend/status.h"
#include "backend/tracing/span.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "pkg/models/settings.h"
#include "pkg/plugin/api_url.h"
#include "pkg/plugin/credentials.h"
#include "pkg/plugin/options.h"

namespace pkg::plugin {

// One request to Cube as its caller describes it.
struct CubeRequest {
  std::string_view method = "GET";
  std::string_view url{};
  std::string body{};
  // Every request names JSON as its content type except the health check's, which never did.
  bool json_content_type = true;
};

// The step of CubeClient::Send that failed, and its cause. Its text is the load and resource
// wording ("failed to create request: ..."); other callers word the cause themselves.
class cubeRequestError : public base::ErrorValue {
 public:
  enum class Step { kCreate, kAuthorise, kSend };
  cubeRequestError(Step step, base::Error cause) : step(step), cause(std::move(cause)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {cause}; }

  Step step;
  base::Error cause;
};

// One data source's connection to Cube: its options, its signed tokens and its HTTP client.
// Safe to use from concurrent requests.
class CubeClient {
 public:
  explicit CubeClient(DatasourceOptions options);

  // Builds the request bound to the context, authorises it for the settings' deployment, names
  // its content type and sends it; the client reads the whole answer, so no body is left open on
  // any way out. Any status is an answer; a failure is a cubeRequestError. A body that could not
  // be read to its end stays in the answer's body_error, for each caller to weigh against the
  // status in its own order.
  base::Result<backend::httpclient::Response> Send(const base::Context& ctx, CubeRequest request,
                                                   const models::PluginSettings& settings);

  // Sends one Cube query to the load operation and returns the final answer's body.
  base::Result<std::string> doCubeLoadRequest(const base::Context& ctx, const std::string& load_url,
                                              std::string_view query_json,
                                              const models::PluginSettings& settings);
  // The delay before the retry that follows `retries` earlier ones.
  base::Duration retryBackoff(int64_t retries) const;

  // The address of one Cube API operation, with the instance's BaseURL in force.
  base::Result<APIRequestContext> buildAPIURL(std::string_view endpoint,
                                              const backend::PluginContext& plugin_context) const {
    return plugin::buildAPIURL(endpoint, plugin_context, options_.BaseURL);
  }
  base::Result<std::string> baseAPIURL(const models::PluginSettings& settings) const {
    return plugin::baseAPIURL(settings, options_.BaseURL);
  }

  const backend::log::Logger& logger() const { return options_.logger; }

 private:
  // doCubeLoadRequest's polls and retries, each noted as an event on the load's span.
  base::Result<std::string> loadWithRetries(const base::Context& ctx, backend::tracing::Span& span,
                                            const std::string& load_url,
                                            std::string_view query_json,
                                            const models::PluginSettings& settings);

  DatasourceOptions options_;
  JWTCache tokens_;
};

// A load failure with the status it answers the query with; its text is msg alone.
class loadRequestError : public base::ErrorValue {
 public:
  loadRequestError(backend::Status status, std::string msg) : status(status), msg(std::move(msg)) {}
  std::string Message() const override { return msg; }
  std::string_view TypeName() const override { return "*plugin.loadRequestError"; }

  backend::Status status;
  std::string msg;
};

// A non-200 answer from Cube.
class CubeAPIError : public base::ErrorValue {
 public:
  CubeAPIError(int status_code, std::string body)
      : StatusCode(status_code), Body(std::move(body)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "*plugin.CubeAPIError"; }

  int StatusCode;
  std::string Body;
};

// What a progress answer tells about the computation.
struct continueWaitProgress {
  std::string Stage;
  double TimeElapsed = 0;  // seconds
};

// Whether the body is a JSON object whose "error" member is exactly "Continue wait".
bool isContinueWait(std::string_view body);
// The stage and time elapsed of a progress answer; members that do not decode stay empty.
continueWaitProgress decodeContinueWaitProgress(std::string_view body);

enum class TransportErrorClass { kDeadlineExceeded, kCanceled, kOther };
TransportErrorClass classifyTransportError(const base::Error& err);

// Waits for d, or returns the context's error as soon as it ends. d <= 0 only looks whether
// the context has ended.
base::Error sleepWithContext(const base::Context& ctx, base::Duration d);

// The error of a wait that the context's end cut short.
base::Error interruptedWaitError(const base::Error& ctx_err, std::string_view stage,
                                 bool polling_begun, double time_elapsed);

}  // namespace pkg::plugin
