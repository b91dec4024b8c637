// Data queries: the request with its queries, the response with one result per query, and the
// handler interface the data source implements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/common.h"
#include "backend/http_headers.h"
#include "backend/status.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "data/frame.h"
#include "experimental/status/source.h"

namespace backend {

// The frames of one query's result; an entry may be absent, which the response conversion
// refuses.
using Frames = data::Frames;

enum class DataFrameFormat : int32_t {
  kArrow = 0,
  kJSON = 1,
};

struct TimeRange {
  base::Time From;
  base::Time To;

  base::Duration Duration() const { return base::Between(From, To); }
};

struct DataQuery {
  std::string RefID;
  std::string QueryType;
  int64_t MaxDataPoints = 0;
  base::Duration Interval{0};
  backend::TimeRange TimeRange;
  std::string JSON;  // raw JSON of the query model
};

struct QueryDataRequest : HTTPHeaderOps<QueryDataRequest> {
  backend::PluginContext PluginContext;
  // Forwarded HTTP headers ("http_" + name) and a few entries without the prefix.
  std::map<std::string, std::string> Headers;
  std::vector<DataQuery> Queries;
  DataFrameFormat Format = DataFrameFormat::kArrow;
};

struct DataResponse {
  backend::Frames Frames;
  base::Error Error;
  backend::Status Status;
  experimental::status::Source ErrorSource;
};

struct QueryDataResponse {
  // By refId.
  std::map<std::string, DataResponse> Responses;
  DataFrameFormat Format = DataFrameFormat::kArrow;
};

// A response may be absent (a null pointer) only where a handler returns one by mistake; the
// chain turns that into an error.
using QueryDataResult = base::Result<std::unique_ptr<QueryDataResponse>>;

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual QueryDataResult QueryData(const base::Context& ctx, const QueryDataRequest& req) = 0;
};

}  // namespace backend
