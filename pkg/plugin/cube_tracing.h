// The spans of the data source's work with Cube: each exchange is a client span of the request's
// span, following the HTTP client conventions, and carries the trace context to Cube in its
// headers, so that a traced Cube deployment joins the same trace.
#pragma once

#include <memory>
#include <string_view>

#include "backend/httpclient/request.h"
#include "backend/tracing/span.h"
#include "backend/tracing/tracer.h"
#include "base/context.h"
#include "base/result.h"

namespace pkg::plugin {

// One exchange: started before the request leaves, finished with its outcome.
class CubeClientSpan {
 public:
  CubeClientSpan(const base::Context& ctx, std::string_view method, std::string_view url);
  ~CubeClientSpan();
  CubeClientSpan(const CubeClientSpan&) = delete;
  CubeClientSpan& operator=(const CubeClientSpan&) = delete;

  // Writes the span's context into the request's headers with the process-wide propagator.
  void Inject(backend::httpclient::Header& header) const;
  // The answer's status (4xx and 5xx mark the span as failed) or the transfer's failure.
  void Finish(const base::Result<backend::httpclient::Response>& answer);

 private:
  backend::tracing::StartedSpan span_;
};

// The address with its user information removed, as traces show it.
std::string URLWithoutCredentials(std::string_view url);

}  // namespace pkg::plugin
