/*
 * Each send makes one packet of its payload and returns the packet sender's error; when the
 * conversion or the JSON check fails, nothing is sent.
 */
#include "backend/stream.h"

#include "base/json_value.h"

namespace backend {

base::Error StreamSender::SendFrame(const data::Frame& frame, data::FrameInclude include) {
  auto json = data::FrameToJSON(frame, include);
  if (!json.ok()) return json.error();
  return packets_.Send(StreamPacket{std::move(*json)});
}

base::Error StreamSender::SendJSON(std::string data) {
  if (!base::json::Valid(data)) return base::NewError("invalid JSON data");
  return packets_.Send(StreamPacket{std::move(data)});
}

// Nothing checks the bytes here, so valid JSON is up to the caller.
base::Error StreamSender::SendBytes(std::string data) {
  return packets_.Send(StreamPacket{std::move(data)});
}

}  // namespace backend
