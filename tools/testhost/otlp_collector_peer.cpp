/*
 * Runs a Node script as a child process and reads its answers from its standard streams. In serve
 * mode the first output line is a JSON object with the port, each later line is read as one span,
 * and refusals are counted from standard error. In headers mode a single run prints one JSON
 * object of propagation headers. No parsed state is kept: every query copies the text gathered so
 * far by Process and scans it from the beginning.
 */
#include "tools/testhost/otlp_collector_peer.h"

#include <algorithm>
#include <thread>

#include "base/source_tree_for_test.h"

namespace tools::testhost {

namespace {

using namespace std::chrono_literals;

// What the collector writes on standard error for each Export it refuses.
constexpr std::string_view kRefusedLine = "export refused\n";

base::Result<std::string> PeerScript() {
  auto script = base::FindInSourceTree("tools/testpeers/otlp-collector.mjs", OV_SOURCE_DIR);
  if (!script.ok()) return script.error();
  return script->string();
}

}  // namespace

base::Result<std::unique_ptr<OTLPCollectorPeer>> OTLPCollectorPeer::Start(int refuse_with) {
  auto script = PeerScript();
  if (!script.ok()) return script.error();
  std::map<std::string, std::optional<std::string>> env;
  if (refuse_with != 0) env["OTLP_COLLECTOR_STATUS"] = std::to_string(refuse_with);
  // env finds node on the PATH.
  auto process = Process::Spawn("/usr/bin/env", {"node", *script, "serve"},
                                HostEnvironment({.env = env, .magic_cookie = false}));
  if (!process.ok()) return process.error();
  auto first = (*process)->WaitForStdoutLine(60s);
  // No line means a minute went by or standard output closed without one; the standard error text
  // then tells why.
  if (!first) return base::NewError("collector did not start: " + (*process)->StderrText());
  auto announced = base::json::Parse(*first);
  if (!announced.ok() || !announced->Find("port")) {
    return base::NewError("collector said: " + *first);
  }
  auto c = std::unique_ptr<OTLPCollectorPeer>(new OTLPCollectorPeer());
  c->port_ = static_cast<int>(announced->Find("port")->as_number());
  // Ownership moves only now. On the error returns above, the local pointer destroys the Process,
  // which kills the child.
  c->process_ = std::move(process).value();
  return c;
}

std::vector<base::json::Value> OTLPCollectorPeer::Spans() const {
  std::vector<base::json::Value> out;
  std::string text = process_->StdoutText();
  // Start succeeded only after a newline was seen, and the text only grows, so find cannot fail
  // here.
  size_t start = text.find('\n') + 1;  // after the port line
  while (true) {
    size_t end = text.find('\n', start);
    // A tail without a newline may be a span still being written. It is left for a later call.
    if (end == std::string::npos) break;
    if (auto v = base::json::Parse(std::string_view(text).substr(start, end - start)); v.ok()) {
      out.push_back(std::move(*v));
    }
    start = end + 1;
  }
  return out;
}

std::vector<base::json::Value> OTLPCollectorPeer::WaitForSpans(
    const std::vector<std::string>& names) const {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (true) {
    auto spans = Spans();
    bool all = std::all_of(names.begin(), names.end(),
                           [&](const std::string& n) { return FindSpan(spans, n) != nullptr; });
    // An empty list of names returns at once. After the deadline the spans are returned as they
    // are, so the caller must check for those it needs.
    if (all || std::chrono::steady_clock::now() > deadline) return spans;
    std::this_thread::sleep_for(20ms);
  }
}

int OTLPCollectorPeer::RefusedExports() const {
  std::string text = process_->StderrText();
  int n = 0;
  for (size_t at = text.find(kRefusedLine); at != std::string::npos;
       at = text.find(kRefusedLine, at + 1)) {
    ++n;
  }
  return n;
}

base::Result<std::map<std::string, std::string>> CallerPropagationHeaders(
    const std::string& trace_id, const std::string& span_id, bool sampled,
    const std::string& baggage) {
  auto script = PeerScript();
  if (!script.ok()) return script.error();
  std::vector<std::string> args = {"node",   *script, "headers",
                                   trace_id, span_id, sampled ? "1" : "0"};
  // The script's arguments go by position, and baggage comes last, so it can be left off when
  // empty.
  if (!baggage.empty()) args.push_back(baggage);
  auto run = Run({.executable = "/usr/bin/env",
                  .args = args,
                  .env = {},
                  .magic_cookie = false,
                  .timeout = 60s});
  if (!run.ok()) return run.error();
  if (run->status.code != 0) return base::NewError("headers peer failed: " + run->err);
  auto parsed = base::json::Parse(run->out);
  if (!parsed.ok()) return parsed.error();
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : parsed->as_object()) out[k] = v.as_string();
  return out;
}

const base::json::Value* FindSpan(const std::vector<base::json::Value>& spans,
                                  std::string_view name) {
  for (const auto& s : spans) {
    const base::json::Value* n = s.Find("name");
    if (n != nullptr && n->is_string() && n->as_string() == name) return &s;
  }
  return nullptr;
}

}  // namespace tools::testhost
