/*
 * Words the failures of an outgoing call and reports their traits. The errors nest, typically
 * URLError around OpError around SyscallError, and each outer message ends with that of its cause.
 * Time-outs are passed outwards through base::IsNetTimeout, so the outermost error can be
 * classified without unwrapping it by hand.
 */
#include "backend/httpclient/transport_error.h"

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace backend::httpclient {

std::string URLError::Message() const {
  return base::Format("%s %q: %s", op_, url_, cause_.Message());
}

uint32_t URLError::Traits() const {
  uint32_t traits = base::kTraitURLError | base::kTraitNetError;
  // Only the time-out trait is copied from the cause; others, such as a refused connection, must
  // be looked for on the cause itself.
  if (base::IsNetTimeout(cause_)) traits |= base::kTraitTimeout;
  return traits;
}

std::string OpError::Message() const {
  std::string out = op_;
  if (!net_.empty()) {
    out += ' ';
    out += net_;
  }
  // With a local address both ends are shown, as in "read tcp local->remote"; without one only the
  // remote address appears, and neither leaves a gap when both are empty.
  if (!source_.empty()) {
    out += ' ';
    out += source_;
    out += "->";
    out += addr_;
  } else if (!addr_.empty()) {
    out += ' ';
    out += addr_;
  }
  out += ": ";
  out += cause_.Message();
  return out;
}

uint32_t OpError::Traits() const {
  uint32_t traits = base::kTraitNetworkOp | base::kTraitNetError;
  if (base::IsNetTimeout(cause_)) traits |= base::kTraitTimeout;
  return traits;
}

std::string SyscallError::Message() const {
  const char* text = "unknown error";
  switch (errno_) {
    // The classic lower-case wording of the common network errors.
    case ECONNREFUSED:
      text = "connection refused";
      break;
    case ECONNRESET:
      text = "connection reset by peer";
      break;
    case ETIMEDOUT:
      text = "connection timed out";
      break;
    case ENETUNREACH:
      text = "network is unreachable";
      break;
    case EHOSTUNREACH:
      text = "no route to host";
      break;
    case EPIPE:
      text = "broken pipe";
      break;
    default:
      // Numbers not listed above take the platform's own wording.
      text = std::strerror(errno_);
  }
  return syscall_ + ": " + text;
}

uint32_t SyscallError::Traits() const {
  uint32_t traits = base::kTraitNetError;
  if (errno_ == ECONNREFUSED) traits |= base::kTraitConnRefused;
  if (errno_ == ETIMEDOUT) traits |= base::kTraitTimeout;
  // Both system codes for a denied operation map to the one permission trait.
  if (errno_ == EACCES || errno_ == EPERM) traits |= base::kTraitPermission;
  return traits;
}

std::string URLErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = base::ToLower(method);
  // Only an ASCII letter is raised, by the distance of 32 between the two cases: "DELETE" becomes
  // "delete", then "Delete".
  if (op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 32);
  return op;
}

}  // namespace backend::httpclient
