/*
 * Wraps one HTTP exchange with Cube in a client span. The constructor starts the span with the
 * method and the address, Inject copies its context into the headers and so has to run before the
 * request is sent, and Finish records the outcome before the destructor ends the span.
 */
#include "pkg/plugin/cube_tracing.h"

#include "backend/httpclient/url.h"
#include "backend/tracing/global.h"
#include "backend/tracing/header_carrier.h"
#include "base/strings.h"

namespace pkg::plugin {

namespace tracing = backend::tracing;

std::string URLWithoutCredentials(std::string_view url) {
  auto parsed = backend::httpclient::ParseURL(url);
  // An address that does not parse becomes empty text, since its user information could not be
  // located and removed.
  if (!parsed.ok()) return "";
  parsed->user.clear();
  parsed->has_user = false;
  return parsed->String();
}

CubeClientSpan::CubeClientSpan(const base::Context& ctx, std::string_view method,
                               std::string_view url) {
  auto parsed = backend::httpclient::ParseURL(url);
  std::string name(method);
  if (parsed.ok() && !parsed->path.empty()) name += " " + parsed->path;
  tracing::SpanStartOptions options;
  options.kind = tracing::SpanKind::kClient;
  options.attributes = {{"http.request.method", method}, {"url.full", URLWithoutCredentials(url)}};
  if (parsed.ok()) {
    options.attributes.push_back({"server.address", parsed->Hostname()});
    std::string port = parsed->Port();
    // Without an explicit port the scheme decides: 443 for https, 80 for anything else.
    if (port.empty()) port = parsed->scheme == "https" ? "443" : "80";
    if (auto n = base::ParseInt(port); n.ok()) options.attributes.push_back({"server.port", *n});
  }
  span_ = tracing::DefaultTracer()->Start(ctx, name, std::move(options));
}

// Ends the span on every way out of the scope, even when Finish was not reached.
CubeClientSpan::~CubeClientSpan() { span_.span->End(); }

void CubeClientSpan::Inject(backend::httpclient::Header& header) const {
  tracing::InjectHeaders(span_.ctx, header);
}

void CubeClientSpan::Finish(const base::Result<backend::httpclient::Response>& answer) {
  tracing::Span& span = *span_.span;
  if (!span.IsRecording()) return;
  if (!answer.ok()) {
    span.SetAttribute({"error.type", std::string(answer.error().get()->TypeName())});
    (void)tracing::Error(span, answer.error());
    return;
  }
  int code = answer->status_code;
  span.SetAttribute({"http.response.status_code", code});
  if (code >= 400) {
    // The status doubles as the error type, so a 404 gives "404"; a failed transfer uses the
    // error's type name instead.
    span.SetAttribute({"error.type", std::to_string(code)});
    span.SetStatus(tracing::StatusCode::kError, answer->status);
  }
}

}  // namespace pkg::plugin
