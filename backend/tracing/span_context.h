// The identity of a span as it travels between processes: trace and span IDs, the trace flags
// (bit 0: sampled) and the W3C trace state, and whether it came from another process.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace backend::tracing {

struct TraceID {
  std::array<uint8_t, 16> bytes{};

  bool IsValid() const;
  // 32 lowercase hexadecimal digits.
  std::string Hex() const;
  // Exactly 32 lowercase hexadecimal digits; nullopt otherwise.
  static std::optional<TraceID> FromHex(std::string_view hex);
  bool operator==(const TraceID&) const = default;
};

struct SpanID {
  std::array<uint8_t, 8> bytes{};

  bool IsValid() const;
  // 16 lowercase hexadecimal digits.
  std::string Hex() const;
  // Exactly 16 lowercase hexadecimal digits; nullopt otherwise.
  static std::optional<SpanID> FromHex(std::string_view hex);
  bool operator==(const SpanID&) const = default;
};

// IDs from the kernel's cryptographic generator (valid, that is never all zero); each thread
// fetches its bytes in blocks, and a forked child never reuses its parent's.
TraceID NewTraceID();
SpanID NewSpanID();

inline constexpr uint8_t kFlagSampled = 0x01;

// The W3C "tracestate" list: key=value members, the most recently changed first.
class TraceState {
 public:
  TraceState() = default;
  // The header value parsed by the W3C rules (keys, values, at most 32 members, empty members
  // skipped); nullopt when any member is invalid.
  static std::optional<TraceState> Parse(std::string_view header);

  // The header value; empty text for an empty list.
  std::string String() const;
  bool empty() const { return members_.empty(); }
  // The value under key, or nullopt.
  std::optional<std::string_view> Get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& members() const { return members_; }
  bool operator==(const TraceState&) const = default;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  uint8_t trace_flags = 0;
  TraceState trace_state;
  bool remote = false;

  // Both IDs valid.
  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return (trace_flags & kFlagSampled) != 0; }
  bool operator==(const SpanContext&) const = default;
};

// Hexadecimal text of bytes, lowercase.
void AppendHex(std::string& out, const uint8_t* data, size_t n);
// Reads exactly 2*n lowercase hexadecimal digits into data; false when any is not one.
bool ParseLowerHex(std::string_view hex, uint8_t* data, size_t n);
// Without the optional white space (spaces and tabs) that the header formats allow around
// their parts.
std::string_view TrimOWS(std::string_view s);

}  // namespace backend::tracing
