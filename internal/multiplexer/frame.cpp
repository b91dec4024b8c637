/*
 * Converts frame headers between the struct and their 12 wire bytes by shifting single bytes, so
 * the result doesn't depend on the machine's byte order or on struct padding.
 */
#include "internal/multiplexer/frame.h"

#include "base/format.h"

namespace internal::multiplexer {
namespace {

void PutUint16(uint8_t* out, uint16_t v) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

void PutUint32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

uint16_t GetUint16(const uint8_t* in) { return static_cast<uint16_t>(in[0] << 8 | in[1]); }

// Each byte is widened before the shift: a plain uint8_t promotes to signed int, where 0xff << 24
// doesn't fit.
uint32_t GetUint32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
         static_cast<uint32_t>(in[2]) << 8 | static_cast<uint32_t>(in[3]);
}

}  // namespace

EncodedHeader EncodeHeader(const FrameHeader& header) {
  EncodedHeader out{};
  out[0] = header.version;
  out[1] = header.type;
  PutUint16(&out[2], header.flags);
  PutUint32(&out[4], header.stream_id);
  PutUint32(&out[8], header.length);
  return out;
}

// Checks nothing: an unknown version or type comes back as received, so the caller must judge it
// before acting on the header.
FrameHeader DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes) {
  FrameHeader header;
  header.version = bytes[0];
  header.type = bytes[1];
  header.flags = GetUint16(&bytes[2]);
  header.stream_id = GetUint32(&bytes[4]);
  header.length = GetUint32(&bytes[8]);
  return header;
}

std::string HeaderText(const FrameHeader& header) {
  return base::Format("Vers:%d Type:%d Flags:%d StreamID:%d Length:%d", header.version, header.type,
                      header.flags, header.stream_id, header.length);
}

}  // namespace internal::multiplexer
