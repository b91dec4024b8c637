/*
 * Watches one gRPC call from a background thread that shares its state with the caller under one
 * mutex. The constructor records how much log already exists and starts the thread; Run() then
 * wakes periodically, writes new progress lines and the elapsed time, and cancels the call once
 * the deadline and margin have passed. Stop() ends and joins the thread, then writes the log lines
 * that came in late.
 */
#include "tools/hostctl/call_watch.h"

#include <algorithm>

#include "base/format.h"
#include "base/json_value.h"
#include "tools/hostctl/hostctl.h"

namespace tools::hostctl {

namespace {

using std::chrono::milliseconds;

// How often the plugin's new log lines are looked at, and how often the elapsed time is told.
constexpr milliseconds kPoll{200};
constexpr milliseconds kTellElapsedEvery{5000};
// How long Stop() waits for the line that closes the call's records.
constexpr milliseconds kLastLineWait{2000};
constexpr std::string_view kCompleted = "Plugin Request Completed";

// The attributes a progress line shows, in this order, when the record has them.
constexpr const char* kProgressKeys[] = {"attempt", "stage",  "cubeTimeElapsed", "backoff",
                                         "retries", "status", "duration",        "error"};

// Arrays and objects give an empty text, so such an attribute shows as its key and a bare equals
// sign.
std::string ValueText(const base::json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_number()) return base::FormatFloat(v.as_number(), 'g', -1);
  if (v.is_bool()) return v.as_bool() ? "true" : "false";
  return "";
}

// One decimal: 1234 ms becomes "1.2s".
std::string Seconds(base::Duration d) {
  return base::FormatFloat(std::chrono::duration<double>(d).count(), 'f', 1) + "s";
}

}  // namespace

// Warnings and errors pass whatever their text; other levels need a message starting with "Cube ".
// A debug record "Cube retry" with attempt 2 gives "plugin debug: Cube retry (attempt=2)". Lines
// that aren't JSON objects are skipped.
std::optional<std::string> ProgressOf(const std::string& log_line) {
  auto doc = base::json::Parse(log_line);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  const base::json::Value* level = doc->Find("@level");
  const base::json::Value* message = doc->Find("@message");
  if (level == nullptr || message == nullptr || !level->is_string() || !message->is_string()) {
    return std::nullopt;
  }
  const std::string& text = message->as_string();
  const bool warning = level->as_string() == "warn" || level->as_string() == "error";
  if (!warning && !text.starts_with("Cube ")) return std::nullopt;
  std::string line = "plugin " + level->as_string() + ": " + text;
  std::string attributes;
  for (const char* key : kProgressKeys) {
    const base::json::Value* v = doc->Find(key);
    if (v == nullptr || v->is_null()) continue;
    attributes += (attributes.empty() ? "" : ", ") + std::string(key) + "=" + ValueText(*v);
  }
  if (!attributes.empty()) line += " (" + attributes + ")";
  return line;
}

// The completed count and seen_ are taken before the thread starts, so records of earlier calls
// are neither reported nor mistaken for this one's.
CallWatch::CallWatch(grpc::ClientContext& call, base::Duration deadline,
                     const testhost::LogLines& logs, bool report, bool chained,
                     std::function<std::string(std::string)> redact, std::ostream& err)
    : call_(call),
      deadline_(deadline),
      logs_(logs),
      report_(report),
      chained_(chained),
      completed_before_(logs.CountMessage(kCompleted)),
      redact_(std::move(redact)),
      err_(err),
      seen_(logs.Snapshot().size()) {
  thread_ = std::thread([this] { Run(); });
}

CallWatch::~CallWatch() { Stop(); }

// May be called again, as the destructor does: with the thread already joined it only returns the
// time since the start.
base::Duration CallWatch::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
  if (!thread_.joinable()) return base::SteadyClock::now() - start_;
  thread_.join();
  // Taken before the wait for late log lines, so that wait doesn't count towards the call's
  // duration.
  const auto end = base::SteadyClock::now();
  if (report_ && !gave_up_) {
    // The plugin's standard error may trail its answer a little.
    const auto until = end + kLastLineWait;
    while (chained_ && logs_.CountMessage(kCompleted) <= completed_before_ &&
           base::SteadyClock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    std::lock_guard<std::mutex> lock(mu_);
    Report(end);
    err_.flush();
  }
  return end - start_;
}

bool CallWatch::GaveUp() const {
  std::lock_guard<std::mutex> lock(mu_);
  return gave_up_;
}

void CallWatch::Report(base::SteadyClock::time_point now) {
  const std::vector<std::string> lines = logs_.Snapshot();
  // seen_ moves past lines without progress too, so each line is looked at once.
  for (; seen_ < lines.size(); ++seen_) {
    if (auto line = ProgressOf(lines[seen_])) {
      err_ << "hostctl: " << Seconds(now - start_) << " " << redact_(*line) << "\n";
    }
  }
}

void CallWatch::Run() {
  const auto give_up_at = start_ + deadline_ + kAnswerMargin;
  auto next_tell = start_ + kTellElapsedEvery;
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    // Wakes for the next look at the logs, or right at the moment to give up.
    cv_.wait_until(lock, std::min(base::SteadyClock::now() + kPoll, give_up_at),
                   [&] { return stopped_; });
    // Checked before the time limit, so a call that was stopped just at the limit isn't cancelled.
    if (stopped_) break;
    const auto now = base::SteadyClock::now();
    if (now >= give_up_at) {
      gave_up_ = true;
      call_.TryCancel();
      break;
    }
    // Comes after the time limit check, so a quiet watch still gives up.
    if (!report_) continue;
    Report(now);
    if (now >= next_tell) {
      err_ << "hostctl: " << Seconds(now - start_) << " waiting for the plugin's answer (request "
           << "deadline " << Seconds(deadline_) << ")\n";
      // Steps from the planned time, not from now, so late wake-ups don't add up: 5 s, 10 s, 15 s.
      next_tell += kTellElapsedEvery;
    }
    err_.flush();
  }
}

}  // namespace tools::hostctl
