// The structured logger: one JSON object per line on the standard error the process started
// with, which the host collects. Every component logs through Logger; Default() is the one
// process-wide logger that middlewares, the serving layer and the data source share.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_value.h"
#include "base/time.h"

namespace backend::log {

enum class Level : int32_t {
  kNoLevel = 0,
  kTrace = 1,
  kDebug = 2,
  kInfo = 3,
  kWarn = 4,
  kError = 5
};

// A captured stack trace; as the odd last argument it is logged under "stacktrace".
struct StackTrace {
  std::string text;
};

// One key or value of an attribute list.
class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool, base::Error,
                   base::Duration, std::vector<std::string>, base::json::Value, StackTrace>;

  Value(std::nullptr_t) : v_(nullptr) {}                 // NOLINT
  Value(const char* s) : v_(std::string(s ? s : "")) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}             // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}      // NOLINT
  Value(bool b) : v_(b) {}                               // NOLINT
  template <std::signed_integral T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                                                     // NOLINT
  Value(float v) : v_(static_cast<double>(v)) {}                                 // NOLINT
  Value(base::Error e) : v_(std::move(e)) {}                                     // NOLINT
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<base::Duration>(d)) {}
  Value(std::vector<std::string> list) : v_(std::move(list)) {}  // NOLINT
  Value(base::json::Value json) : v_(std::move(json)) {}         // NOLINT
  Value(StackTrace s) : v_(std::move(s)) {}                      // NOLINT
  // Values with a text form of their own.
  template <class T>
  requires requires(const T& t) {
    { t.String() } -> std::convertible_to<std::string>;
  }
  Value(const T& v) : v_(std::string(v.String())) {}  // NOLINT

  const Storage& storage() const { return v_; }
  // The text of a value used as a key.
  std::string KeyText() const;

 private:
  Storage v_;
};

// Alternating keys and values.
using Attrs = std::vector<Value>;

// Where records go; the default is the file descriptor of the original standard error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
  // Whether Write may be called from several threads at once and still writes each line whole;
  // the logger lets the writes to any other sink wait for one another.
  virtual bool ConcurrentWrites() const { return false; }
};

struct Options {
  Level level = Level::kDebug;
  std::string name;
  // Null selects a duplicate of the current standard error.
  std::shared_ptr<Sink> sink;
};

class Logger {
 public:
  // A logger that writes like the default one, for tests and sub-systems.
  explicit Logger(Options options);

  template <class... A>
  void Trace(std::string_view message, const A&... args) const {
    Log(log::Level::kTrace, message, Attrs{Value(args)...});
  }
  template <class... A>
  void Debug(std::string_view message, const A&... args) const {
    Log(log::Level::kDebug, message, Attrs{Value(args)...});
  }
  template <class... A>
  void Info(std::string_view message, const A&... args) const {
    Log(log::Level::kInfo, message, Attrs{Value(args)...});
  }
  template <class... A>
  void Warn(std::string_view message, const A&... args) const {
    Log(log::Level::kWarn, message, Attrs{Value(args)...});
  }
  template <class... A>
  void Error(std::string_view message, const A&... args) const {
    Log(log::Level::kError, message, Attrs{Value(args)...});
  }
  void Log(log::Level level, std::string_view message, const Attrs& args) const;

  // The current threshold.
  log::Level Level() const;

  // A logger whose implied attributes merge these into this logger's (new keys win, sorted).
  Logger With(const Attrs& args) const;
  template <class... A>
  Logger WithArgs(const A&... args) const {
    return With(Attrs{Value(args)...});
  }
  // With() of the context's contextual attributes.
  Logger FromContext(const base::Context& ctx) const;
  // A sub-logger: its records carry "@module" with this name appended to the parent's.
  Logger Named(std::string_view name) const;

 private:
  struct Shared;
  Logger(std::shared_ptr<Shared> shared, std::string name, Attrs implied)
      : shared_(std::move(shared)), name_(std::move(name)), implied_(std::move(implied)) {}

  std::shared_ptr<Shared> shared_;
  std::string name_;
  Attrs implied_;
};

// The process-wide logger: threshold debug, no name, the process's original standard error.
const Logger& Default();

// A derived context whose contextual attributes are the existing ones followed by attrs.
base::Context WithContextualAttributes(const base::Context& ctx, Attrs attrs);
// The contextual attributes of the context (empty when none).
Attrs ContextualAttributes(const base::Context& ctx);
// The key/value pairs the host sent in the incoming call's metadata under
// "loggerParamsCtxMetadata", one "key:::value" pair per metadata value.
Attrs ContextualAttributesFromIncomingContext(const base::Context& ctx);

// The text form of a level ("trace", "debug", ...; "all" for anything else).
std::string_view LevelText(log::Level level);

}  // namespace backend::log
