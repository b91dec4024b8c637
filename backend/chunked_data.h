// Chunked data queries: results written frame by frame as they are produced.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "backend/data.h"
#include "backend/http_headers.h"
#include "base/context.h"
#include "base/error.h"

namespace backend {

struct QueryChunkedDataRequest : HTTPHeaderOps<QueryChunkedDataRequest> {
  backend::PluginContext PluginContext;
  std::map<std::string, std::string> Headers;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::kArrow;
};

// Sends the frames and errors of a chunked query to the host; safe from several tasks.
class ChunkedDataWriter {
 public:
  virtual ~ChunkedDataWriter() = default;
  virtual base::Error WriteFrame(const base::Context& ctx, std::string_view ref_id,
                                 std::string_view frame_id, data::Frame& frame) = 0;
  virtual base::Error WriteError(const base::Context& ctx, std::string_view ref_id, Status status,
                                 const base::Error& err) = 0;
};

class QueryChunkedDataHandler {
 public:
  virtual ~QueryChunkedDataHandler() = default;
  virtual base::Error QueryChunkedData(const base::Context& ctx, const QueryChunkedDataRequest& req,
                                       ChunkedDataWriter& writer) = 0;
};

}  // namespace backend
