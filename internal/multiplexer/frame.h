// The 12-byte header that starts every frame of a multiplexed session, and the values of its
// fields. All multi-byte fields travel big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace internal::multiplexer {

inline constexpr uint8_t kProtocolVersion = 0;
inline constexpr size_t kHeaderSize = 12;

// Kept as the raw byte in FrameHeader, because a peer may send any value.
enum FrameType : uint8_t {
  kTypeData = 0,
  kTypeWindowUpdate = 1,
  kTypePing = 2,
  kTypeGoAway = 3,
};
inline constexpr uint8_t kMaxFrameType = kTypeGoAway;

enum FrameFlag : uint16_t {
  kFlagSyn = 1,  // opens a stream
  kFlagAck = 2,  // acknowledges an opened stream (or answers a ping)
  kFlagFin = 4,  // half-closes a stream
  kFlagRst = 8,  // resets a stream
};

// The length field of a go-away frame.
enum GoAwayReason : uint32_t {
  kGoAwayNormal = 0,
  kGoAwayProtocolError = 1,
  kGoAwayInternalError = 2,
};

// The session's own stream, used by pings and go-away.
inline constexpr uint32_t kSessionStreamId = 0;

struct FrameHeader {
  uint8_t version = kProtocolVersion;
  uint8_t type = kTypeData;
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  // Data: payload bytes that follow. Window update: the increment. Ping: an opaque value.
  // Go-away: the reason.
  uint32_t length = 0;

  bool operator==(const FrameHeader&) const = default;
};

using EncodedHeader = std::array<uint8_t, kHeaderSize>;

EncodedHeader EncodeHeader(const FrameHeader& header);
FrameHeader DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes);

// "Vers:%d Type:%d Flags:%d StreamID:%d Length:%d", for log lines about odd frames.
std::string HeaderText(const FrameHeader& header);

}  // namespace internal::multiplexer
