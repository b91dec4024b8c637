// Shared by the fuzz targets: the input as text and in sections, a check that stops the run
// with a message when an invariant does not hold (libFuzzer records the input that led there),
// a logger that formats every record and drops it, and a Cube that answers from a script.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/httpclient/round_tripper.h"
#include "backend/log/logger.h"
#include "base/strings.h"

namespace fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// The pieces of the input between lines that read "--".
inline std::vector<std::string_view> Sections(std::string_view input) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSeparator = "\n--\n";
  for (;;) {
    size_t at = input.find(kSeparator);
    if (at == std::string_view::npos) break;
    out.push_back(input.substr(0, at));
    input.remove_prefix(at + kSeparator.size());
  }
  out.push_back(input);
  return out;
}

// The lines of a section; a missing line reads as empty.
inline std::string_view Line(std::string_view section, size_t index) {
  for (size_t i = 0; i < index; ++i) {
    size_t nl = section.find('\n');
    if (nl == std::string_view::npos) return {};
    section.remove_prefix(nl + 1);
  }
  return section.substr(0, section.find('\n'));
}

inline std::string_view AfterLines(std::string_view section, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    size_t nl = section.find('\n');
    if (nl == std::string_view::npos) return {};
    section.remove_prefix(nl + 1);
  }
  return section;
}

class DropSink : public backend::log::Sink {
 public:
  void Write(std::string_view) override {}
};

// Formats every record down to debug level (the formatting is part of what runs) and drops it.
inline backend::log::Logger QuietLogger() {
  backend::log::Options options;
  options.level = backend::log::Level::kDebug;
  options.sink = std::make_shared<DropSink>();
  return backend::log::Logger(options);
}

// Makes the process-wide logger write to /dev/null: it takes a duplicate of standard error when
// first used, so it is made here while standard error points there for a moment. Findings and
// sanitizer reports still reach the real standard error.
inline void QuietDefaultLogger() {
  const int saved = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDERR_FILENO);
  (void)backend::log::Default();
  ::dup2(saved, STDERR_FILENO);
  ::close(null);
  ::close(saved);
}

// Cube's answers in the order of the requests. Each scripted answer is a status line and the
// body: "200\n{...}" (a status outside 200-599 reads as 200). A status line of "x" fails the
// transfer (as a refused connection would),
// "!200" cuts the body short (as a connection dropped mid-answer would). Once the script runs
// out, every further transfer fails.
class ScriptedCube {
 public:
  explicit ScriptedCube(std::vector<std::string_view> answers) {
    for (std::string_view a : answers) answers_.emplace_back(a);
  }

  // Whether one of the scripted answers has exactly this body.
  bool Scripted(std::string_view body) const {
    for (const std::string& a : answers_) {
      if (AfterLines(a, 1) == body) return true;
    }
    return false;
  }

  backend::httpclient::RoundTripperPtr Client() {
    return backend::httpclient::MakeRoundTripper(
        [this](const backend::httpclient::Request& req)
            -> base::Result<backend::httpclient::Response> {
          Check(!req.url.empty(), "every request names its address");
          std::lock_guard<std::mutex> lock(mu_);
          if (next_ >= answers_.size()) return base::NewError("connection refused");
          const std::string& answer = answers_[next_++];
          std::string_view status = Line(answer, 0);
          if (status == "x") return base::NewError("connection refused");
          backend::httpclient::Response resp;
          const bool cut = !status.empty() && status.front() == '!';
          if (cut) status.remove_prefix(1);
          auto code = base::ParseInt(status);
          resp.status_code = code.ok() && *code >= 200 && *code <= 599 ? *code : 200;
          resp.status = std::to_string(resp.status_code);
          resp.header.Set("Content-Type", "application/json");
          resp.body = std::string(AfterLines(answer, 1));
          if (cut) resp.body_error = base::NewError("unexpected EOF");
          return resp;
        });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> answers_;
  size_t next_ = 0;
};

}  // namespace fuzz
