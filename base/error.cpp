/*
 * Builds error values, walks the chains they form and classifies them, and makes the panics that
 * carry a stack. The tests on errors share one walk: Chain flattens an error and its causes depth
 * first into a list, and each test either stops at the first entry that decides or looks for a
 * match anywhere. Errors are immutable once made, so handles share them freely. A panic takes its
 * stack text while it is constructed, before unwinding removes the frames.
 */
#include "base/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace base {

std::string Error::Message() const { return value_ ? value_->Message() : std::string(); }

Error NewError(std::string message) { return MakeError<SimpleError>(std::move(message)); }

Error WrapError(std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) causes.push_back(std::move(cause));
  return MakeError<SimpleError>(std::move(message), std::move(causes));
}

Error Prefix(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += ": ";
  // An empty cause still gives an error, with nothing after the colon, so test for a failure
  // before calling.
  message += cause.Message();
  return WrapError(std::move(message), cause);
}

namespace {

class JoinedError : public ErrorValue {
 public:
  explicit JoinedError(std::vector<Error> errors) : errors_(std::move(errors)) {}
  std::string Message() const override {
    std::string text;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i > 0) text += '\n';
      text += errors_[i].Message();
    }
    return text;
  }
  std::vector<Error> Unwrap() const override { return errors_; }
  std::string_view TypeName() const override { return "*errors.joinError"; }

 private:
  std::vector<Error> errors_;
};

class ContextError : public ErrorValue {
 public:
  ContextError(std::string message, uint32_t traits, std::string_view type_name)
      : message_(std::move(message)), traits_(traits), type_name_(type_name) {}
  std::string Message() const override { return message_; }
  uint32_t Traits() const override { return traits_; }
  std::string_view TypeName() const override { return type_name_; }

 private:
  std::string message_;
  uint32_t traits_;
  std::string_view type_name_;
};

void CollectChain(const Error& err, std::vector<const ErrorValue*>& out, int depth) {
  // Wrapping is acyclic by construction; the depth cap only guards against absurd nesting.
  if (!err || depth > 1000) return;
  // The list holds bare pointers, valid while the outermost error lives. An Unwrap override must
  // therefore return errors that its object keeps, not ones made for the call.
  out.push_back(err.get());
  for (const Error& cause : err.get()->Unwrap()) CollectChain(cause, out, depth + 1);
}

}  // namespace

Error Join(std::vector<Error> errors) {
  std::vector<Error> present;
  for (auto& e : errors) {
    if (e) present.push_back(std::move(e));
  }
  if (present.empty()) return Error();
  return MakeError<JoinedError>(std::move(present));
}

std::vector<const ErrorValue*> Chain(const Error& err) {
  std::vector<const ErrorValue*> out;
  CollectChain(err, out, 0);
  return out;
}

bool Is(const Error& err, const Error& target) {
  // No error matches only no error; this also keeps the null pointer out of Matches below.
  if (!target) return !err;
  for (const ErrorValue* e : Chain(err)) {
    if (e == target.get() || e->Matches(*target.get())) return true;
  }
  return false;
}

bool HasTrait(const Error& err, ErrorTrait trait) {
  for (const ErrorValue* e : Chain(err)) {
    if (e->Traits() & trait) return true;
  }
  return false;
}

const Error& Canceled() {
  // One shared value for the whole program, because Is finds it by identity; a second error with
  // the same text would not match.
  static const Error kCanceled =
      MakeError<ContextError>("context canceled", kTraitNone, "*errors.errorString");
  return kCanceled;
}

const Error& DeadlineExceeded() {
  static const Error kDeadline = MakeError<ContextError>(
      "context deadline exceeded", kTraitNetError | kTraitTimeout | kTraitTemporary,
      "context.deadlineExceededError");
  return kDeadline;
}

bool IsCanceled(const Error& err) { return Is(err, Canceled()); }
bool IsDeadlineExceeded(const Error& err) { return Is(err, DeadlineExceeded()); }

bool IsNetTimeout(const Error& err) {
  for (const ErrorValue* e : Chain(err)) {
    // The outermost network error decides alone: if it is no time-out, one that it wraps does not
    // count.
    if (e->Traits() & kTraitNetError) return (e->Traits() & kTraitTimeout) != 0;
  }
  return false;
}

std::optional<int> GrpcCodeOf(const Error& err) {
  for (const ErrorValue* e : Chain(err)) {
    // A carried code of 0 counts as well, since only its presence is tested.
    if (auto code = e->GrpcCode()) return code;
  }
  return std::nullopt;
}

// Skips the constructor's own frame. Copies of the exception share the stack text instead of
// duplicating it.
Panic::Panic(const std::string& message)
    : std::runtime_error(message), stack_(std::make_shared<const std::string>(CurrentStack(1))) {}

Panic::Panic(const char* message)
    : std::runtime_error(message), stack_(std::make_shared<const std::string>(CurrentStack(1))) {}

std::string CurrentStack(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1 + skip; i < n; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x12) [0x...]": show the function's readable name where there is one.
    size_t open = line.find('(');
    // Searching from the parenthesis passes over a plus sign in the binary's path.
    size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      // For app(_Z3foov+0x12), open is 3 and plus is 11, which gives the 7 characters of _Z3foov
      // and in the end app(foo()+0x12).
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
      if (status == 0 && name) line = line.substr(0, open + 1) + name.get() + line.substr(plus);
    }
    out += line;
    out += '\n';
  }
  return out;
}

void ThrowPanic(std::string message) { throw Panic(message); }

}  // namespace base
