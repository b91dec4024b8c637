// The writer a chunked-query handler gets: each frame or error becomes one reply message of the
// call's stream. In JSON format a frame's schema goes only with its first chunk.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "backend/chunked_data.h"
#include "backend/grpcplugin/servers.h"
#include "base/mutex.h"

namespace backend {

class ChunkedDataStreamWriter : public ChunkedDataWriter {
 public:
  ChunkedDataStreamWriter(DataFrameFormat format,
                          grpcplugin::ServerStream<pluginv2::QueryChunkedDataResponse>& stream)
      : format_(format), stream_(stream) {}

  // Empty ids fail with "missing refID identifier" / "missing frame identifier".
  base::Error WriteFrame(const base::Context& ctx, std::string_view ref_id,
                         std::string_view frame_id, data::Frame& frame) override;
  base::Error WriteError(const base::Context& ctx, std::string_view ref_id, Status status,
                         const base::Error& err) override;

 private:
  base::Mutex mu_;
  std::set<std::string, std::less<>> sent_;
  DataFrameFormat format_;
  grpcplugin::ServerStream<pluginv2::QueryChunkedDataResponse>& stream_;
};

}  // namespace backend
