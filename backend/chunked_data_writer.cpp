/*
 * Turns each frame or error into one reply and sends it while holding a mutex, which guards both
 * the stream and the set of id pairs already sent. For JSON that set decides whether a frame goes
 * out with its schema or as data alone.
 */
#include "backend/chunked_data_writer.h"

#include "data/frame_json.h"

namespace backend {

base::Error ChunkedDataStreamWriter::WriteFrame(const base::Context&, std::string_view ref_id,
                                                std::string_view frame_id, data::Frame& frame) {
  std::lock_guard lock(mu_);
  if (ref_id.empty()) return base::NewError("missing refID identifier");
  if (frame_id.empty()) return base::NewError("missing frame identifier");
  // Changes the caller's frame, and does so before serialising so that the output carries this ref
  // id.
  frame.RefID = std::string(ref_id);

  pluginv2::QueryChunkedDataResponse reply;
  reply.set_refid(std::string(ref_id));
  reply.set_frameid(std::string(frame_id));
  reply.set_status(200);
  reply.set_format(static_cast<pluginv2::DataFrameFormat>(format_));
  std::string pair = std::string(ref_id) + "-" + std::string(frame_id);
  bool first = false;
  switch (format_) {
    case DataFrameFormat::kArrow: {
      auto bytes = frame.MarshalArrow();
      if (!bytes.ok()) return bytes.error();
      reply.set_frame(std::move(*bytes));
      break;
    }
    case DataFrameFormat::kJSON: {
      // For "A" and "f1" the key is "A-f1": the first write misses it and includes everything, the
      // next one finds it and sends data only.
      first = sent_.find(pair) == sent_.end();
      auto json = data::FrameToJSON(
          frame, first ? data::FrameInclude::kIncludeAll : data::FrameInclude::kIncludeDataOnly);
      if (!json.ok()) return json.error();
      reply.set_frame(std::move(*json));
      break;
    }
    default:
      return base::NewError("unsupported data frame format");
  }
  if (base::Error err = stream_.Send(reply)) return err;
  // Recorded after the send succeeds, so a failed first chunk leaves the pair unknown and the next
  // try still carries the schema. Arrow leaves first false and never adds to the set.
  if (first) sent_.insert(std::move(pair));
  return {};
}

base::Error ChunkedDataStreamWriter::WriteError(const base::Context&, std::string_view ref_id,
                                                Status status, const base::Error& err) {
  std::lock_guard lock(mu_);
  pluginv2::QueryChunkedDataResponse reply;
  reply.set_refid(std::string(ref_id));
  reply.set_status(status.Code());
  // An empty error leaves the field unset, while the status is still sent.
  if (err) reply.set_error(err.Message());
  return stream_.Send(reply);
}

}  // namespace backend
