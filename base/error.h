// Error values: failures travel up the call chain as values, each layer prefixing its own
// context, and classification walks the chain of wrapped errors from the outside in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class ErrorValue;

// A possibly empty handle to an immutable error value. An empty handle means "no error", so
// `if (err) return err;` reads as it does in the rest of the code base.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorValue> value) : value_(std::move(value)) {}

  explicit operator bool() const { return value_ != nullptr; }
  bool ok() const { return value_ == nullptr; }

  // The error's text; empty for no error.
  std::string Message() const;
  const ErrorValue* get() const { return value_.get(); }
  const std::shared_ptr<const ErrorValue>& shared() const { return value_; }

  // Identity: the same error value.
  bool operator==(const Error& other) const { return value_ == other.value_; }

 private:
  std::shared_ptr<const ErrorValue> value_;
};

// Properties that the classification rules (status guessing, error source, request status)
// test. An error answers for itself only; the chain is walked by the free functions below.
enum ErrorTrait : uint32_t {
  kTraitNone = 0,
  // Offers the network-error operations (a time-out and a temporary flag).
  kTraitNetError = 1u << 0,
  kTraitTimeout = 1u << 1,
  kTraitTemporary = 1u << 2,
  // Permission denied or operation not permitted.
  kTraitPermission = 1u << 3,
  // A failed URL request (the outermost error of an HTTP client call).
  kTraitURLError = 1u << 4,
  // A failed network operation (dial, read, write).
  kTraitNetworkOp = 1u << 5,
  kTraitConnRefused = 1u << 6,
  // The deadline-exceeded I/O error of a connection or file.
  kTraitIODeadline = 1u << 7,
};

// Base class of every kind of error. Concrete kinds override what they offer.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  virtual std::string Message() const = 0;
  // The errors this one wraps, in order (several for joined errors).
  virtual std::vector<Error> Unwrap() const { return {}; }
  virtual uint32_t Traits() const { return kTraitNone; }
  // The gRPC status code this error carries, when it carries one.
  virtual std::optional<int> GrpcCode() const { return std::nullopt; }
  // Custom matching for Is(): true when this error counts as `target`.
  virtual bool Matches(const ErrorValue& target) const { return false; }
  // Name of the kind, for "%T".
  virtual std::string_view TypeName() const { return "*errors.errorString"; }
};

// A plain error with a fixed text, optionally wrapping causes and carrying traits.
class SimpleError : public ErrorValue {
 public:
  explicit SimpleError(std::string message, std::vector<Error> causes = {},
                       uint32_t traits = kTraitNone)
      : message_(std::move(message)), causes_(std::move(causes)), traits_(traits) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return causes_; }
  uint32_t Traits() const override { return traits_; }

 private:
  std::string message_;
  std::vector<Error> causes_;
  uint32_t traits_;
};

// Makes an error of kind T from its constructor arguments.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// A plain error with this text.
Error NewError(std::string message);
// An error with this text wrapping `cause` (the text usually already holds the cause's text).
Error WrapError(std::string message, Error cause);
// "prefix: cause" wrapping cause.
Error Prefix(std::string_view prefix, const Error& cause);
// One error wrapping all given ones; its text is their texts joined by newlines.
Error Join(std::vector<Error> errors);

// The errors of the chain, outermost first (depth first, in wrap order).
std::vector<const ErrorValue*> Chain(const Error& err);

// The first error in the chain of kind T, or null.
template <class T>
const T* As(const Error& err) {
  for (const ErrorValue* e : Chain(err)) {
    if (auto* t = dynamic_cast<const T*>(e)) return t;
  }
  return nullptr;
}

// Whether err is target or wraps it (by identity, or by the custom matching of an error).
bool Is(const Error& err, const Error& target);
// Whether some error of the chain has the trait.
bool HasTrait(const Error& err, ErrorTrait trait);

// The two errors of a request context that ended.
const Error& Canceled();
const Error& DeadlineExceeded();

// The rules shared by the Parts that classify errors.
bool IsCanceled(const Error& err);          // is or wraps Canceled()
bool IsDeadlineExceeded(const Error& err);  // is or wraps DeadlineExceeded()
// The first error in the chain that offers the network-error operations reports a time-out.
bool IsNetTimeout(const Error& err);
// The gRPC code carried by the first error of the chain that carries one.
std::optional<int> GrpcCodeOf(const Error& err);

// A programming error: a contract violation inside the program. It unwinds the current call to
// the recovery at the gRPC boundary, which fails the call and keeps the process serving.
// It records the stack of the task that raised it, for the recovery's log record.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message);
  explicit Panic(const char* message);
  // The stack at the point the panic was made, one frame per line.
  const std::string& stack() const { return *stack_; }

 private:
  std::shared_ptr<const std::string> stack_;
};
// The current task's stack, one frame per line, innermost first, skipping `skip` frames.
std::string CurrentStack(int skip = 0);
[[noreturn]] void ThrowPanic(std::string message);

}  // namespace base
