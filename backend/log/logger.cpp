/*
 * Turns a log call into one line of JSON and hands it to a sink. Log drops records below the
 * threshold, lets later keys override earlier ones, sorts the keys and serializes them. With,
 * Named and FromContext return new loggers that differ in name or implied attributes but share one
 * level, sink and mutex. Contextual attributes travel in a base::Context and reach a record only
 * once FromContext has merged them into a logger.
 */
#include "backend/log/logger.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"
#include "base/json_writer.h"
#include "base/metadata.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/write_all.h"

namespace backend::log {

namespace {

// A failed fstat counts as not a pipe, which selects the one-at-a-time path of FdSink.
bool IsPipe(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// The lock's two modes separate short pipe lines from everything else. With a PIPE_BUF of 4096, as
// on Linux, a line of 4096 bytes, newline included, takes the shared mode and one of 4097 the
// exclusive mode.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd), pipe_(IsPipe(fd)) {}
  // Logging never fails its caller: a record that cannot be written is dropped.
  void Write(std::string_view line) override {
    // A pipe (the host reads our standard error from one) takes a write of up to PIPE_BUF bytes
    // whole, whoever else writes to it, so such lines need not wait for one another. Waiting
    // for each other's writes, and for the reader each write wakes, queued the call threads of
    // a busy plugin behind one another. A longer line may be written in parts, which no other
    // line may come between, and anything but a pipe keeps its writes one at a time.
    if (pipe_ && line.size() <= PIPE_BUF) {
      // Shared mode lets other short lines through but still waits for a long line in progress.
      std::shared_lock lock(mu_);
      base::WriteAll(fd_, line);
    } else {
      std::unique_lock lock(mu_);
      base::WriteAll(fd_, line);
    }
  }
  // Write does its own locking, so Logger::Log skips the logger's mutex. Returning false here
  // would make the short lines queue again.
  bool ConcurrentWrites() const override { return true; }

 private:
  const int fd_;
  const bool pipe_;
  std::shared_mutex mu_;
};

std::shared_ptr<Sink> StderrSink() {
  // A duplicate, so that later redirection of descriptor 2 into the output relay does not
  // capture our records.
  int fd = ::dup(STDERR_FILENO);
  // If dup fails, records go to descriptor 2 itself and do follow a later redirection.
  return std::make_shared<FdSink>(fd >= 0 ? fd : STDERR_FILENO);
}

const base::ContextKey<Attrs> kContextualAttrsKey;

// Picks the JSON form by the exact type held. A type added to Value::Storage needs a branch here:
// without one the code still compiles but writes nothing after the key.
void WriteValue(base::JsonWriter& w, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // NaN has no JSON form and sets the writer's error, which makes Log write its fallback
          // record.
          w.Double(x);
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, base::Error>) {
          if (x) {
            w.String(x.Message());
          } else {
            w.Null();
          }
        } else if constexpr (std::is_same_v<T, base::Duration>) {
          w.String(base::FormatDuration(x));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          w.BeginArray();
          for (const auto& s : x) w.String(s);
          w.EndArray();
        } else if constexpr (std::is_same_v<T, base::json::Value>) {
          base::json::Write(w, x);
        } else if constexpr (std::is_same_v<T, StackTrace>) {
          w.String(x.text);
        }
      },
      v.storage());
}

bool IsStackTrace(const Value& v) { return std::holds_alternative<StackTrace>(v.storage()); }

}  // namespace

// A string is returned as it is, because its JSON text would add quotes and the key would no
// longer equal the same key written plainly.
std::string Value::KeyText() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  // Keys of other kinds are turned into their JSON text.
  base::JsonWriter w;
  WriteValue(w, *this);
  return w.Take();
}

// The state common to a logger and those derived from it. The level is atomic so that Log can test
// it without a lock; mu is taken only for sinks that don't accept concurrent writes.
struct Logger::Shared {
  std::atomic<int32_t> level;
  std::shared_ptr<Sink> sink;
  base::Mutex mu;
};

Logger::Logger(Options options)
    : shared_(std::make_shared<Shared>()), name_(std::move(options.name)) {
  shared_->level.store(static_cast<int32_t>(options.level));
  // A null sink duplicates descriptor 2 at this moment, so the descriptor must already point where
  // the records should go.
  shared_->sink = options.sink ? std::move(options.sink) : StderrSink();
}

std::string_view LevelText(log::Level level) {
  switch (level) {
    case log::Level::kTrace:
      return "trace";
    case log::Level::kDebug:
      return "debug";
    case log::Level::kInfo:
      return "info";
    case log::Level::kWarn:
      return "warn";
    case log::Level::kError:
      return "error";
    default:
      return "all";
  }
}

void Logger::Log(log::Level level, std::string_view message, const Attrs& args) const {
  // Relaxed order is enough, since the level guards no other data.
  if (static_cast<int32_t>(level) < shared_->level.load(std::memory_order_relaxed)) return;
  base::Time now = base::Now();
  std::string timestamp = base::FormatRFC3339Micro(now);

  // Keys and values in the order they apply: the fixed keys, then implied attributes, then the
  // call's arguments; a later key replaces an earlier one.
  std::vector<std::pair<std::string, const Value*>> pairs;
  pairs.reserve(4 + (implied_.size() + args.size()) / 2 + 1);
  // pairs holds pointers, so these values must be named locals that live until the record is
  // serialized.
  Value message_value{std::string(message)};
  Value timestamp_value{timestamp};
  Value level_value{std::string(LevelText(level))};
  Value module_value{name_};
  pairs.emplace_back("@message", &message_value);
  pairs.emplace_back("@timestamp", &timestamp_value);
  pairs.emplace_back("@level", &level_value);
  if (!name_.empty()) pairs.emplace_back("@module", &module_value);

  std::vector<const Value*> all;
  all.reserve(implied_.size() + args.size());
  for (const Value& v : implied_) all.push_back(&v);
  for (const Value& v : args) all.push_back(&v);
  size_t n = all.size();
  const Value* extra = nullptr;
  // Implied attributes come in pairs, so an odd count stems from the call. With implied {a, 1} and
  // arguments {b, 2, c}, c is set aside and the loop below pairs the other four.
  if (n % 2 == 1) {
    extra = all.back();
    --n;
  }
  for (size_t i = 0; i < n; i += 2) pairs.emplace_back(all[i]->KeyText(), all[i + 1]);
  // Added last, so it replaces a value that With stored under the same key.
  if (extra) pairs.emplace_back(IsStackTrace(*extra) ? "stacktrace" : "EXTRA_VALUE_AT_END", extra);

  // The sort must be stable: equal keys keep their order of precedence, which the loop below
  // relies on.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  base::JsonWriter w(256);
  w.BeginObject();
  for (size_t i = 0; i < pairs.size(); ++i) {
    // Only the last of a run of equal keys is written: a=1 followed by a="call" gives just "call".
    if (i + 1 < pairs.size() && pairs[i + 1].first == pairs[i].first) continue;
    w.Key(pairs[i].first);
    WriteValue(w, *pairs[i].second);
  }
  w.EndObject();
  std::string line;
  // The partial output is discarded. The fallback holds only strings and drops the caller's
  // attributes; its keys are written in sorted order by hand.
  if (w.error()) {
    base::JsonWriter fallback(128);
    fallback.BeginObject();
    fallback.Key("@level").String(LevelText(level));
    fallback.Key("@message").String(message);
    if (!name_.empty()) fallback.Key("@module").String(name_);
    fallback.Key("@timestamp").String(timestamp);
    fallback.Key("@warn").String("logging contained values that don't serialize to json");
    fallback.EndObject();
    line = fallback.Take();
  } else {
    line = w.Take();
  }
  // The newline joins the record before Write, so that both reach the sink in one call.
  line += '\n';
  if (shared_->sink->ConcurrentWrites()) {
    shared_->sink->Write(line);
    return;
  }
  std::lock_guard<base::Mutex> lock(shared_->mu);
  shared_->sink->Write(line);
}

log::Level Logger::Level() const {
  int32_t t = shared_->level.load(std::memory_order_relaxed);
  if (t == static_cast<int32_t>(log::Level::kDebug)) return log::Level::kDebug;
  if (t == static_cast<int32_t>(log::Level::kTrace)) return log::Level::kTrace;
  if (t == static_cast<int32_t>(log::Level::kInfo)) return log::Level::kInfo;
  if (t == static_cast<int32_t>(log::Level::kWarn)) return log::Level::kWarn;
  if (t == static_cast<int32_t>(log::Level::kError)) return log::Level::kError;
  return log::Level::kNoLevel;
}

// A repeated key has its value replaced in place, so merged holds each key once. An odd last value
// is appended after the sort as a pair, which keeps implied_ even. If the parent already had such
// a pair, both stay until Log or the next With lets the later one win.
Logger Logger::With(const Attrs& args) const {
  std::vector<std::pair<std::string, Value>> merged;
  merged.reserve(implied_.size() / 2 + args.size() / 2);
  auto put = [&](std::string key, const Value& value) {
    for (auto& [k, v] : merged) {
      if (k == key) {
        v = value;
        return;
      }
    }
    merged.emplace_back(std::move(key), value);
  };
  // The parent's implied attributes are already pairs (an odd tail was turned into a pair).
  for (size_t i = 0; i + 1 < implied_.size(); i += 2) put(implied_[i].KeyText(), implied_[i + 1]);
  size_t n = args.size();
  const Value* extra = nullptr;
  if (n % 2 == 1) {
    extra = &args.back();
    --n;
  }
  for (size_t i = 0; i < n; i += 2) put(args[i].KeyText(), args[i + 1]);
  std::stable_sort(merged.begin(), merged.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Attrs implied;
  implied.reserve(merged.size() * 2 + 2);
  for (auto& [k, v] : merged) {
    implied.emplace_back(k);
    implied.push_back(v);
  }
  if (extra) {
    implied.emplace_back("EXTRA_VALUE_AT_END");
    implied.push_back(*extra);
  }
  return Logger(shared_, name_, std::move(implied));
}

Logger Logger::FromContext(const base::Context& ctx) const {
  const Attrs* attrs = ctx.Value(kContextualAttrsKey);
  return With(attrs ? *attrs : Attrs{});
}

// "mux" under "plugin" gives "plugin.mux"; below an unnamed parent the name stands alone, without
// a leading dot.
Logger Logger::Named(std::string_view name) const {
  std::string full = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return Logger(shared_, std::move(full), implied_);
}

// Never deleted, so it can still be used while other statics are destroyed at exit. The first call
// decides which standard error is duplicated.
const Logger& Default() {
  static const Logger* logger = new Logger(Options{});
  return *logger;
}

// New attributes go last so that they win when With merges them. Each list should have an even
// length, or the keys and values appended after it would change places.
base::Context WithContextualAttributes(const base::Context& ctx, Attrs attrs) {
  Attrs combined;
  if (const Attrs* existing = ctx.Value(kContextualAttrsKey)) combined = *existing;
  combined.insert(combined.end(), std::make_move_iterator(attrs.begin()),
                  std::make_move_iterator(attrs.end()));
  return ctx.WithValue(kContextualAttrsKey, std::move(combined));
}

Attrs ContextualAttributes(const base::Context& ctx) {
  const Attrs* attrs = ctx.Value(kContextualAttrsKey);
  return attrs ? *attrs : Attrs{};
}

Attrs ContextualAttributesFromIncomingContext(const base::Context& ctx) {
  Attrs out;
  const base::IncomingMetadata* md = base::IncomingMetadataFromContext(ctx);
  if (!md) return out;
  for (std::string_view value : md->Get("loggerParamsCtxMetadata")) {
    std::vector<std::string> parts = base::Split(value, ":::");
    // "a:::b:::c" splits into three parts and is skipped whole, as is a pair with an empty side,
    // so the result has an even length.
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) continue;
    out.emplace_back(parts[0]);
    out.emplace_back(parts[1]);
  }
  return out;
}

}  // namespace backend::log
