/*
 * Runs a Cube load to its final answer. doCubeLoadRequest opens a span around loadWithRetries,
 * which loops over Send, one exchange at a time. Failed transfers and 502 answers draw on one
 * shared retry budget with growing pauses, while a "Continue wait" answer polls again without
 * touching that budget. The stage and elapsed time of the latest progress answer are kept across
 * passes, so that a later time-out or cancellation can say how far Cube had got.
 */
#include "pkg/plugin/cubeclient.h"

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "backend/httpclient/client.h"
#include "backend/httpclient/url.h"
#include "backend/tracing/global.h"
#include "base/format.h"
#include "base/json_value.h"
#include "base/parallel.h"
#include "experimental/status/error_with_source.h"
#include "pkg/plugin/cube_tracing.h"

namespace pkg::plugin {

namespace {

using std::chrono::milliseconds;

// Size in bytes of the complete GET address, escaped query included, from which the query travels
// in a POST body: 1999 is still a GET, 2000 is a POST.
constexpr size_t kPostThreshold = 2000;
constexpr int64_t kDefaultRetries = 3;
constexpr base::Duration kDefaultBackoffBase = milliseconds(500);
constexpr base::Duration kMaxBackoff = std::chrono::seconds(5);
constexpr std::string_view kContinueWait = "Continue wait";

constexpr char kTimedOutWaiting[] =
    "Cube API request timed out while waiting for results to be computed";
constexpr char kCancelledWaiting[] = "query cancelled while waiting for Cube to compute results";

base::Duration RoundToMillis(base::Duration d) {
  auto ms = std::chrono::duration_cast<milliseconds>(d);
  base::Duration rest = d - ms;
  if (rest >= milliseconds(1) / 2) ms += milliseconds(1);
  if (rest <= -milliseconds(1) / 2) ms -= milliseconds(1);
  return ms;
}

// Converting a double outside the range of int64_t is undefined behaviour, so NaN becomes 0 and
// values from 9.2e18 up or -9.2e18 down are clamped before the cast. Other values lose their
// fraction: 12.9 gives 12.
int64_t WholeSeconds(double seconds) {
  if (std::isnan(seconds)) return 0;
  if (seconds >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (seconds <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(seconds);
}

// Adds what Cube last said about its progress, when it said anything.
std::string WithProgress(std::string msg, bool show, std::string_view stage, double elapsed) {
  if (!show || (stage.empty() && !(elapsed > 0))) return msg;
  return base::Format("%s (stage: %s, Cube timeElapsed: %ds)", msg, stage, WholeSeconds(elapsed));
}

// Whether the text holds either word. A large text (a data answer of hundreds of megabytes) is
// searched in parts side by side, each part reaching into the next by a word's length.
bool HoldsEither(std::string_view text, std::string_view a, std::string_view b) {
  constexpr size_t kBytesPerPart = size_t{16} << 20;
  constexpr size_t kMaxParts = 8;
  // Integer division keeps texts below 32 MiB in one part, which is searched on the calling
  // thread; 40 MiB gives 2 parts, and from 128 MiB on the count stays at 8.
  const size_t parts = std::clamp<size_t>(text.size() / kBytesPerPart, 1, kMaxParts);
  if (parts == 1) {
    return text.find(a) != std::string_view::npos || text.find(b) != std::string_view::npos;
  }
  // One byte less than the longer word is enough: with the 13 bytes of "Continue wait" the overlap
  // is 12, so a word that starts on the last byte of a part still lies wholly inside that part's
  // range.
  const size_t overlap = std::max(a.size(), b.size()) - 1;
  std::atomic<bool> found{false};
  base::ParallelFor(parts, parts, [&](size_t i) {
    const size_t from = i * text.size() / parts;
    const size_t to = std::min(text.size(), (i + 1) * text.size() / parts + overlap);
    const std::string_view part = text.substr(from, to - from);
    if (part.find(a) != std::string_view::npos || part.find(b) != std::string_view::npos) {
      // Parts only ever set the flag to true, so the order in which they finish does not matter.
      found = true;
    }
  });
  return found;
}

// Holds only for a JSON object whose "error" is exactly the awaited text. A body that does not
// parse, or whose root is not an object, is not a progress answer and gives false.
bool IsContinueWaitDom(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The last argument lets simdjson copy the body into a padded buffer of its own; the parser
  // reads past the end of its input, and a plain string_view promises no such padding.
  if (parser.parse(body.data(), body.size(), true).get(root)) return false;
  simdjson::dom::object object;
  if (root.get_object().get(object)) return false;
  bool found = false;
  // The loop does not stop at the first match, so with a repeated "error" key the later one
  // counts: "Continue wait" followed by null gives false. A value that is neither text nor null
  // settles the answer as false at once.
  for (auto [key, value] : object) {
    if (key != "error") continue;
    std::string_view text;
    if (value.is_null()) {
      found = false;  // null leaves the text empty
    } else if (value.get_string().get(text)) {
      return false;
    } else {
      found = text == kContinueWait;
    }
  }
  return found;
}

}  // namespace

std::string cubeRequestError::Message() const {
  switch (step) {
    case Step::kCreate:
      return "failed to create request: " + cause.Message();
    case Step::kAuthorise:
      return "failed to add auth headers: " + cause.Message();
    case Step::kSend:
      break;
  }
  return "failed to make API request: " + cause.Message();
}

std::string CubeAPIError::Message() const {
  return base::Format("API request failed with status %d: %s", StatusCode, Body);
}

bool isContinueWait(std::string_view body) {
  // A JSON text holds a string that reads "Continue wait" only when it spells it out or writes
  // some of its letters as \u escapes; answers without either (every data answer, in practice)
  // need no second parse.
  if (!HoldsEither(body, kContinueWait, "\\u")) return false;
  return IsContinueWaitDom(body);
}

// Never fails: a body that cannot be read gives the default progress, and a field of an unexpected
// kind leaves the value as it was. Progress is only used for logs, traces and error texts, so a
// malformed field must not end a load that is still running.
continueWaitProgress decodeContinueWaitProgress(std::string_view body) {
  continueWaitProgress progress;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(body.data(), body.size(), true).get(root)) return progress;
  simdjson::dom::object object;
  if (root.get_object().get(object)) return progress;
  for (auto [key, value] : object) {
    if (key == "stage") {
      std::string_view text;
      if (value.is_null()) {
        progress.Stage.clear();
      } else if (!value.get_string().get(text)) {
        // Copied because the view points into the parser's buffer, which is gone once this
        // function returns.
        progress.Stage = std::string(text);
      }
    } else if (key == "timeElapsed") {
      double seconds = 0;
      if (value.is_null()) {
        progress.TimeElapsed = 0;
      } else if (!value.get_double().get(seconds)) {
        progress.TimeElapsed = seconds;
      }
    }
  }
  return progress;
}

TransportErrorClass classifyTransportError(const base::Error& err) {
  if (base::IsDeadlineExceeded(err)) return TransportErrorClass::kDeadlineExceeded;
  if (base::IsCanceled(err)) return TransportErrorClass::kCanceled;
  return TransportErrorClass::kOther;
}

base::Error sleepWithContext(const base::Context& ctx, base::Duration d) { return ctx.Sleep(d); }

// Builds the error for a pause that the context cut short. A passed deadline is reported as
// StatusTimeout, any other interruption as StatusInternal with the cancellation text. Progress is
// added only if polling had begun.
base::Error interruptedWaitError(const base::Error& ctx_err, std::string_view stage,
                                 bool polling_begun, double time_elapsed) {
  bool deadline = base::IsDeadlineExceeded(ctx_err);
  return base::MakeError<loadRequestError>(
      deadline ? backend::StatusTimeout : backend::StatusInternal,
      WithProgress(deadline ? kTimedOutWaiting : kCancelledWaiting, polling_begun, stage,
                   time_elapsed));
}

// tokens_ takes its clock from options_, not from the parameter, which has been moved from by
// then; options_ therefore has to be declared before tokens_ in the class.
CubeClient::CubeClient(DatasourceOptions options)
    : options_(std::move(options)), tokens_(options_.clock) {
  if (!options_.httpClient)
    options_.httpClient = std::make_shared<const backend::httpclient::Client>();
}

// Performs one exchange and tags a failure with the step it happened in. loadWithRetries relies on
// that tag: a kSend failure may be retried, while kCreate and kAuthorise end the load.
// Authorisation is added anew on every call, so polls and retries do not reuse the headers of an
// earlier request.
base::Result<backend::httpclient::Response> CubeClient::Send(
    const base::Context& ctx, CubeRequest request, const models::PluginSettings& settings) {
  using Step = cubeRequestError::Step;
  auto req = backend::httpclient::NewRequestWithContext(ctx, request.method, request.url,
                                                        std::move(request.body));
  if (!req.ok()) return base::MakeError<cubeRequestError>(Step::kCreate, req.error());
  if (auto err = addAuthHeaders(*req, settings, tokens_)) {
    return base::MakeError<cubeRequestError>(Step::kAuthorise, std::move(err));
  }
  if (request.json_content_type) req->header.Set("Content-Type", "application/json");
  // Started after the request is built and authorised, so a failure in those steps leaves no
  // exchange span. It must still precede RoundTrip, since Inject writes the headers that are sent.
  CubeClientSpan span(ctx, request.method, request.url);
  span.Inject(req->header);
  auto resp = options_.httpClient->RoundTrip(*req);
  // Runs before the failure check, so a failed transfer is recorded on the span as well.
  span.Finish(resp);
  if (!resp.ok()) return base::MakeError<cubeRequestError>(Step::kSend, resp.error());
  return resp;
}

// Doubles the base once per retry already made: with the default of 500 ms the pauses are 500 ms,
// 1 s, 2 s and 4 s, then 5 s. Returning as soon as the maximum is reached also keeps the doubling
// from overflowing for a large count.
base::Duration CubeClient::retryBackoff(int64_t retries) const {
  const base::Duration base = options_.networkRetryBackoffBase;
  base::Duration delay = base > base::Duration::zero() ? base : kDefaultBackoffBase;
  for (int64_t i = 0; i < retries; ++i) {
    delay *= 2;
    if (delay >= kMaxBackoff) return kMaxBackoff;
  }
  return delay;
}

base::Result<std::string> CubeClient::doCubeLoadRequest(const base::Context& ctx,
                                                        const std::string& load_url,
                                                        std::string_view query_json,
                                                        const models::PluginSettings& settings) {
  // The whole load, polls and retries included, is one span; each exchange is a child of it.
  backend::tracing::StartedSpan load = backend::tracing::DefaultTracer()->Start(ctx, "cube.load");
  backend::tracing::EndSpanOnExit end(*load.span);
  auto body = loadWithRetries(load.ctx, *load.span, load_url, query_json, settings);
  if (!body.ok()) (void)backend::tracing::Error(*load.span, body.error());
  return body;
}

base::Result<std::string> CubeClient::loadWithRetries(const base::Context& ctx,
                                                      backend::tracing::Span& span,
                                                      const std::string& load_url,
                                                      std::string_view query_json,
                                                      const models::PluginSettings& settings) {
  // Escaping can turn one byte into three, a quotation mark into %22 for instance, so a query much
  // shorter than the threshold may still end up as a POST.
  std::string get_url = load_url + "?query=" + backend::httpclient::QueryEscape(query_json);
  bool use_post = get_url.size() >= kPostThreshold;
  std::string body;
  if (use_post) {
    // The query is spliced into the body as raw text, so invalid JSON would break the object
    // around it.
    if (!base::json::Valid(query_json)) {
      return base::Errorf("failed to marshal request body: %w",
                          base::NewError("the query is not valid JSON"));
    }
    // The 10 extra bytes are the wrapper: 9 for the opening with the "query" key and 1 for the
    // closing brace.
    body.reserve(query_json.size() + 10);
    body += "{\"query\":";
    body += query_json;
    body += '}';
  }
  const std::string& target = use_post ? load_url : get_url;
  // Log lines use the load address without the query, also when a GET carries it.
  const std::string logged_url = backend::httpclient::RedactedURL(load_url);
  const backend::log::Logger& logger = options_.logger;

  const auto start = base::SteadyClock::now();
  auto since_start = [&] { return RoundToMillis(base::SteadyClock::now() - start); };
  const std::optional<int64_t>& maxNetworkRetries = options_.maxNetworkRetries;
  // The client's own option wins over the data source setting, which wins over the default. A
  // budget of 3 allows up to four failing exchanges, the first one and three retries; a negative
  // value counts as 0, meaning no retry.
  int64_t budget = maxNetworkRetries              ? *maxNetworkRetries
                   : settings.NetworkErrorRetries ? *settings.NetworkErrorRetries
                                                  : kDefaultRetries;
  if (budget < 0) budget = 0;
  // Counts retries over the whole load to set the pause. A progress answer in between resets
  // neither this nor the budget.
  int64_t retries = 0;
  int64_t progress_answers = 0;
  bool polling = false;
  std::string stage;
  double time_elapsed = 0;

  while (true) {
    auto resp =
        Send(ctx, CubeRequest{.method = use_post ? "POST" : "GET", .url = target, .body = body},
             settings);

    if (!resp.ok()) {
      // Only a failed transfer may be retried; the request itself would fail the same again.
      const auto* failed = base::As<cubeRequestError>(resp.error());
      if (failed == nullptr || failed->step != cubeRequestError::Step::kSend) return resp.error();
      const base::Error& send_err = failed->cause;
      // A passed deadline or a cancellation ends the load even with budget left; only other
      // transfer failures go on to the retry below.
      switch (classifyTransportError(send_err)) {
        case TransportErrorClass::kDeadlineExceeded:
          return base::MakeError<loadRequestError>(
              backend::StatusTimeout,
              WithProgress(base::Format("request to Cube API timed out after %s (the upstream "
                                        "warehouse may still be computing)",
                                        since_start()),
                           polling, stage, time_elapsed));
        case TransportErrorClass::kCanceled:
          return base::MakeError<loadRequestError>(
              backend::StatusInternal,
              WithProgress(kCancelledWaiting, polling, stage, time_elapsed));
        case TransportErrorClass::kOther:
          break;
      }
      if (budget <= 0) {
        base::Error failed_load = base::MakeError<loadRequestError>(
            backend::StatusBadGateway, base::Format("failed to make API request: %v", send_err));
        // A dial through the secure proxy that failed is the network's failure, not ours.
        if (experimental::status::HasSource(send_err, experimental::status::Source::Downstream())) {
          return experimental::status::DownstreamError(failed_load);
        }
        return failed_load;
      }
      base::Duration delay = retryBackoff(retries);
      logger.Warn("Cube API request failed with transient network error, retrying", "url",
                  logged_url, "backoff", delay, "error", send_err);
      span.AddEvent("retry", {{"attempt", retries + 1},
                              {"backoff", base::FormatDuration(delay)},
                              {"error", send_err.Message()}});
      // When the pause is cut short, the interruption is reported rather than the transfer failure
      // that led to it, which is by then in the log and the span event.
      if (auto err = sleepWithContext(ctx, delay)) {
        return interruptedWaitError(err, stage, polling, time_elapsed);
      }
      --budget;
      ++retries;
      continue;
    }

    backend::httpclient::Response& answer = *resp;
    // The status is judged before body_error, so an error answer whose body broke off is still
    // reported with its status and whatever text arrived.
    if (answer.status_code != 200) {
      // No other status is retried. The budget is the one failed transfers use: with 3, two failed
      // transfers and one 502 exhaust it, and the next 502 falls through to CubeAPIError.
      if (answer.status_code == 502 && budget > 0) {
        base::Duration delay = retryBackoff(retries);
        logger.Warn("Cube API returned 502 Bad Gateway, retrying", "url", logged_url, "backoff",
                    delay);
        span.AddEvent("retry", {{"attempt", retries + 1},
                                {"backoff", base::FormatDuration(delay)},
                                {"http.response.status_code", 502}});
        if (auto err = sleepWithContext(ctx, delay)) {
          return interruptedWaitError(err, stage, polling, time_elapsed);
        }
        --budget;
        ++retries;
        continue;
      }
      return base::MakeError<CubeAPIError>(answer.status_code, std::move(answer.body));
    }
    // A 200 answer whose body could not be read in full ends the load without a retry. The check
    // has to come before the body is interpreted, or a truncated answer could pass for a result.
    if (answer.body_error) {
      return base::Errorf("failed to read response body: %w", answer.body_error);
    }

    if (isContinueWait(answer.body)) {
      continueWaitProgress p = decodeContinueWaitProgress(answer.body);
      // Both values are replaced even when the new answer lacks them, so error texts show the
      // latest progress and not a mix of several answers.
      stage = std::move(p.Stage);
      time_elapsed = p.TimeElapsed;
      // Logged at Info once per load; the Debug line below appears for every poll.
      if (progress_answers == 0) {
        logger.Info("Cube query not yet ready, polling for results", "url", logged_url);
      }
      ++progress_answers;
      logger.Debug("Cube returned 'Continue wait', polling again", "url", logged_url, "attempt",
                   progress_answers, "stage", stage, "cubeTimeElapsed", time_elapsed);
      span.AddEvent(
          "Continue wait",
          {{"attempt", progress_answers}, {"stage", stage}, {"cubeTimeElapsed", time_elapsed}});
      // The next poll goes out without a pause, so this is where an ended context stops the loop
      // before another request is made.
      if (ctx.Done()) {
        return base::NewError(
            WithProgress(base::IsDeadlineExceeded(ctx.Err()) ? kTimedOutWaiting : kCancelledWaiting,
                         true, stage, time_elapsed));
      }
      // From here on, time-out and cancellation errors from later passes include the progress.
      polling = true;
      continue;
    }

    if (progress_answers > 0) {
      logger.Info("Cube query results ready after polling", "url", logged_url, "retries",
                  progress_answers, "duration", since_start());
    }
    // The body is handed over as received, without a check that it is a result: a 200 answer with
    // some other "error" text also ends up here and is left to the caller.
    return std::move(answer.body);
  }
}

}  // namespace pkg::plugin
