/*
 * Makes trace and span IDs, turns them to and from hexadecimal text, and parses and writes the
 * trace state list. New IDs come from a per-thread block of random bytes, refilled from the kernel
 * when used up and thrown away after a fork. Parsing is strict: a bad digit, key or value gives
 * nullopt for the whole text, not a partial result.
 */
#include "backend/tracing/span_context.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace backend::tracing {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kMaxTraceStateMembers = 32;

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& bytes) {
  return std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

// Returns -1 for anything but a lowercase digit, 'A' to 'F' included; ParseLowerHex relies on the
// negative value to reject the text.
int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// simple-key, or tenant@system.
bool ValidTraceStateKey(std::string_view key) {
  size_t at = key.find('@');
  if (at == std::string_view::npos) {
    if (key.empty() || key.size() > 256 || !IsLcAlpha(key[0])) return false;
    return std::all_of(key.begin(), key.end(), IsKeyChar);
  }
  // Splits at the first '@'. A second one lands in the system part and fails there, because
  // IsKeyChar does not accept '@'. The tenant may start with a digit, the system may not: "1a@b"
  // passes, "a@1b" does not.
  std::string_view tenant = key.substr(0, at), system = key.substr(at + 1);
  if (tenant.empty() || tenant.size() > 241 || system.empty() || system.size() > 14) return false;
  if (!IsLcAlpha(tenant[0]) && !IsDigit(tenant[0])) return false;
  if (!IsLcAlpha(system[0])) return false;
  return std::all_of(tenant.begin(), tenant.end(), IsKeyChar) &&
         std::all_of(system.begin(), system.end(), IsKeyChar);
}

bool ValidTraceStateValue(std::string_view value) {
  if (value.empty() || value.size() > 256 || value.back() == ' ') return false;
  // Spaces inside a value are fine. ',' and '=' are refused because they separate members and
  // keys, so String() writes text that splits the same way again.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7e && c != ',' && c != '='; });
}

}  // namespace

void AppendHex(std::string& out, const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xaf gives 'a', then 'f'.
    out.push_back(kHexDigits[data[i] >> 4]);
    out.push_back(kHexDigits[data[i] & 0xf]);
  }
}

// On a bad digit, the bytes before it have already been written to data, so callers must ignore
// data when this returns false.
bool ParseLowerHex(std::string_view hex, uint8_t* data, size_t n) {
  if (hex.size() != 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    int hi = LowerHexValue(hex[2 * i]), lo = LowerHexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "4f" gives hi = 4 and lo = 15, so 4 << 4 | 15 = 79 = 0x4f.
    data[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool TraceID::IsValid() const { return AnyNonZero(bytes); }
bool SpanID::IsValid() const { return AnyNonZero(bytes); }

std::string TraceID::Hex() const {
  std::string out;
  out.reserve(32);
  AppendHex(out, bytes.data(), bytes.size());
  return out;
}

std::string SpanID::Hex() const {
  std::string out;
  out.reserve(16);
  AppendHex(out, bytes.data(), bytes.size());
  return out;
}

std::optional<TraceID> TraceID::FromHex(std::string_view hex) {
  TraceID id;
  if (!ParseLowerHex(hex, id.bytes.data(), id.bytes.size())) return std::nullopt;
  return id;
}

std::optional<SpanID> SpanID::FromHex(std::string_view hex) {
  SpanID id;
  if (!ParseLowerHex(hex, id.bytes.data(), id.bytes.size())) return std::nullopt;
  return id;
}

namespace {

// Bumped in a forked child, so that no thread there hands out bytes its parent also had.
std::atomic<uint64_t> fork_generation{0};

void CountFork() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Bytes from the kernel's cryptographic generator, fetched a few hundred at a time per thread:
// one system call then serves dozens of IDs instead of one each.
class RandomBytes {
 public:
  void Fill(uint8_t* out, size_t n) {
    uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_) {
      generation_ = generation;
      // Marks the whole block as used. After a fork the child holds a copy of the parent's unused
      // bytes; this drops them and makes the loop below fetch new ones.
      used_ = sizeof(buffer_);
    }
    // A request may span two blocks: with 248 of 256 bytes used, a 16-byte trace ID takes the last
    // 8, refills, and takes 8 more.
    while (n > 0) {
      if (used_ == sizeof(buffer_)) Refill();
      size_t take = std::min(n, sizeof(buffer_) - used_);
      std::memcpy(out, buffer_ + used_, take);
      used_ += take;
      out += take;
      n -= take;
    }
  }

 private:
  void Refill() {
    size_t got = 0;
    // getrandom may deliver less than asked or be interrupted by a signal; both cases go round
    // again for the rest.
    while (got < sizeof(buffer_)) {
      ssize_t r = ::getrandom(buffer_ + got, sizeof(buffer_) - got, 0);
      if (r > 0) {
        got += static_cast<size_t>(r);
      } else if (r < 0 && errno != EINTR) {
        // No getrandom (a very old kernel): the C library's generator.
        arc4random_buf(buffer_ + got, sizeof(buffer_) - got);
        got = sizeof(buffer_);
      }
    }
    used_ = 0;
  }

  uint8_t buffer_[256];
  // Starts as if used up, so the first Fill fetches a block before it copies anything.
  size_t used_ = sizeof(buffer_);
  uint64_t generation_ = 0;
};

void FillRandom(uint8_t* out, size_t n) {
  // A static local is initialised once per process, here before the first bytes are drawn, so the
  // handler is not registered again on each call.
  static const bool registered = [] {
    return ::pthread_atfork(nullptr, nullptr, CountFork) == 0;
  }();
  (void)registered;
  // One block per thread, so Fill needs no lock and two threads do not draw from the same bytes.
  thread_local RandomBytes bytes;
  bytes.Fill(out, n);
}

}  // namespace

TraceID NewTraceID() {
  TraceID id;
  // All zero means an invalid ID, so such a draw is repeated.
  do FillRandom(id.bytes.data(), id.bytes.size());
  while (!id.IsValid());
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  do FillRandom(id.bytes.data(), id.bytes.size());
  while (!id.IsValid());
  return id;
}

std::optional<TraceState> TraceState::Parse(std::string_view header) {
  TraceState state;
  while (true) {
    size_t comma = header.find(',');
    // Without a further comma, comma is npos and substr takes the rest. "a=1, ,b=2" yields the
    // members a=1 and b=2; the blank one is skipped.
    std::string_view member = TrimOWS(header.substr(0, comma));
    if (!member.empty()) {
      size_t eq = member.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view key = member.substr(0, eq), value = member.substr(eq + 1);
      if (!ValidTraceStateKey(key) || !ValidTraceStateValue(value)) return std::nullopt;
      for (const auto& m : state.members_) {
        // A repeated key makes the whole header invalid; neither value is preferred.
        if (m.first == key) return std::nullopt;
      }
      // Checked before adding: 32 members are accepted and the next non-empty one fails the parse.
      if (state.members_.size() == kMaxTraceStateMembers) return std::nullopt;
      state.members_.emplace_back(std::string(key), std::string(value));
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return state;
}

std::string TraceState::String() const {
  std::string out;
  for (const auto& [key, value] : members_) {
    if (!out.empty()) out.push_back(',');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

// The returned view points into members_, so it must not outlive this TraceState or a change to
// it.
std::optional<std::string_view> TraceState::Get(std::string_view key) const {
  for (const auto& m : members_) {
    if (m.first == key) return m.second;
  }
  return std::nullopt;
}

}  // namespace backend::tracing
