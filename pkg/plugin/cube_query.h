// The Cube query a dashboard query carries as JSON, and the query sent on to Cube's load
// operation: only the members, filters, order and limit, written with sorted keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "base/result.h"

namespace pkg::plugin {

struct CubeQuery {
  std::string RefID;
  std::vector<std::string> Measures;
  std::vector<std::string> Dimensions;
  base::json::Array TimeDimensions;
  base::json::Array Filters;
  std::optional<base::json::Value> Order;  // absent when missing or null
  std::optional<int64_t> Limit;
};

// Decodes the query JSON; keys other than the known ones are ignored, a member name that is not
// text or a limit that is not a whole number fails.
base::Result<CubeQuery> DecodeCubeQuery(std::string_view json);

// The frame's time fields that the query's time dimensions ask for: "<dimension>.<granularity>"
// (the name under which Cube reports the truncated instants) for each entry that is an object
// with a text "dimension" and a text "granularity", in the order of the entries, each name once.
// Entries without a granularity only restrict the date range and add nothing.
std::vector<std::string> GranularTimeFields(const CubeQuery& q);

// The JSON sent to Cube: members, filters, order and limit when present and not empty, as
// compact JSON with the keys of every object in ascending order.
base::Result<std::string> MarshalCubeQuery(const CubeQuery& q);

}  // namespace pkg::plugin
