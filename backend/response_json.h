// The JSON form of query responses: {"results":{refId: response, ...}} with each response's
// error, error source, status and frames. Used by generic JSON writers and by DeepCopy; the host
// receives responses as protocol messages instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/data.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace backend {

base::Result<std::string> MarshalJSON(const DataResponse& resp);
base::Result<std::string> MarshalJSON(const QueryDataResponse& resp);
// Writes into a larger document; on error w holds an incomplete document.
base::Error WriteDataResponseJSON(base::JsonWriter& w, const DataResponse& resp);
base::Error WriteQueryDataResponseJSON(base::JsonWriter& w, const QueryDataResponse& resp);

// Reads {"results":...}. On error resp is incomplete and must not be used.
base::Error UnmarshalJSON(std::string_view json, QueryDataResponse& resp);
base::Error UnmarshalJSON(std::string_view json, DataResponse& resp);

// A copy through the JSON form; the copy's error keeps only the text. A response that cannot be
// written copies as an empty one.
DataResponse DeepCopy(const DataResponse& resp);
std::unique_ptr<QueryDataResponse> DeepCopy(const QueryDataResponse* resp);

}  // namespace backend
