// Cube's load operation as one call: polling through "Continue wait" answers, retrying
// transient network failures and 502 answers with exponential backoff, and ending with either
// the final answer's body or an error that carries the status the host will see.
#pragma once

#include <string>
#include <string_view>

#include "backend/status.h"
#include "base/context.h"
#include "base/error.h"

namespace pkg::plugin {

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
