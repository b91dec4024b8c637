// Reading a query request from the JSON that conversion objects carry: the keys are the request's
// field names, matched without regard to case, as the host's resource conversion writes them.
#pragma once

#include <string_view>

#include "backend/data.h"
#include "base/result.h"

namespace backend {

// Fields: "PluginContext" (passed over: the caller supplies the call's own), "Headers" (text to
// text), "Queries" (objects of "RefID", "QueryType", "MaxDataPoints", "Interval" in nanoseconds,
// "TimeRange" with RFC 3339 "From" and "To", and "JSON", any JSON value kept as text) and
// "Format" (0 Arrow, 1 JSON). Unknown keys are passed over; null leaves a field as it is.
base::Result<QueryDataRequest> QueryDataRequestFromJSON(std::string_view json);

}  // namespace backend
