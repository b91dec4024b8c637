// Live-data streams: subscribing, publishing and running a stream whose packets travel to the
// host as they are sent.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "backend/common.h"
#include "backend/http_headers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "data/frame_json.h"

namespace backend {

enum class SubscribeStreamStatus : int32_t { kOk = 0, kNotFound = 1, kPermissionDenied = 2 };
enum class PublishStreamStatus : int32_t { kOk = 0, kNotFound = 1, kPermissionDenied = 2 };

struct SubscribeStreamRequest : HTTPHeaderOps<SubscribeStreamRequest> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;  // raw JSON
  std::map<std::string, std::string> Headers;
};

struct SubscribeStreamResponse {
  SubscribeStreamStatus Status = SubscribeStreamStatus::kOk;
  std::optional<std::string> InitialData;
};

struct PublishStreamRequest : HTTPHeaderOps<PublishStreamRequest> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;  // raw JSON
  std::map<std::string, std::string> Headers;
};

struct PublishStreamResponse {
  PublishStreamStatus Status = PublishStreamStatus::kOk;
  std::string Data;  // raw JSON
};

struct RunStreamRequest : HTTPHeaderOps<RunStreamRequest> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Data;  // raw JSON
  std::map<std::string, std::string> Headers;
};

struct StreamPacket {
  std::string Data;  // raw JSON
};

// Where the packets of a running stream go: the call's reply stream.
class StreamPacketSender {
 public:
  virtual ~StreamPacketSender() = default;
  virtual base::Error Send(const StreamPacket& packet) = 0;
};

// What a stream handler sends with. One task at a time.
class StreamSender {
 public:
  explicit StreamSender(StreamPacketSender& packets) : packets_(packets) {}

  // The frame's JSON with the parts include selects, as one packet.
  base::Error SendFrame(const data::Frame& frame, data::FrameInclude include);
  // The bytes must be one valid JSON document, else "invalid JSON data" and nothing is sent.
  base::Error SendJSON(std::string data);
  base::Error SendBytes(std::string data);

 private:
  StreamPacketSender& packets_;
};

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual base::Result<SubscribeStreamResponse> SubscribeStream(
      const base::Context& ctx, const SubscribeStreamRequest& req) = 0;
  virtual base::Result<PublishStreamResponse> PublishStream(const base::Context& ctx,
                                                            const PublishStreamRequest& req) = 0;
  virtual base::Error RunStream(const base::Context& ctx, const RunStreamRequest& req,
                                StreamSender& sender) = 0;
};

}  // namespace backend
