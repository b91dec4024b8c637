// While hostctl waits for one call: it reports on standard error what the plugin logs about
// retries and polling and how long the call has run, and it ends the call itself when the
// plugin has not answered by the request deadline plus kAnswerMargin.
#pragma once

#include <grpcpp/client_context.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "base/time.h"
#include "tools/testhost/testhost.h"

namespace tools::hostctl {

// The progress line for one of the plugin's log lines: retries, polling and every warning or
// error, with the attributes that tell them apart; nothing for other lines.
std::optional<std::string> ProgressOf(const std::string& log_line);

class CallWatch {
 public:
  // call carries the request deadline; the watch gives up on it kAnswerMargin later. report
  // false keeps it quiet (the giving up stays). redact is applied to everything it writes.
  // chained: the call passes the plugin's request logger, which logs "Plugin Request Completed"
  // before it answers, so that Stop() can report every line the call made.
  CallWatch(grpc::ClientContext& call, base::Duration deadline, const testhost::LogLines& logs,
            bool report, bool chained, std::function<std::string(std::string)> redact,
            std::ostream& err);
  ~CallWatch();

  // Ends the watch once the answer is in; how long the call took.
  base::Duration Stop();
  // Whether the watch ended the call because no answer came in time.
  bool GaveUp() const;

 private:
  void Run();
  // Reports the log lines from seen_ on.
  void Report(base::SteadyClock::time_point now);

  grpc::ClientContext& call_;
  const base::Duration deadline_;
  const testhost::LogLines& logs_;
  const bool report_;
  const bool chained_;
  const size_t completed_before_;
  const std::function<std::string(std::string)> redact_;
  std::ostream& err_;
  const base::SteadyClock::time_point start_ = base::SteadyClock::now();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  bool gave_up_ = false;
  size_t seen_ = 0;
  std::thread thread_;
};

}  // namespace tools::hostctl
