// Object conversion between versions of the host's resource kinds, and the conversion of query
// requests carried inside such objects.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/admission.h"
#include "backend/common.h"
#include "backend/data.h"
#include "base/context.h"
#include "base/json_value.h"
#include "base/result.h"

namespace backend {

struct RawObject {
  std::string Raw;
  std::string ContentType;
};

// One TargetVersion covers the whole list, so objects bound for different versions need separate
// requests. It has no kind, just a group and a version.
struct ConversionRequest {
  backend::PluginContext PluginContext;
  std::string UID;
  GroupVersion TargetVersion;
  std::vector<RawObject> Objects;
};

struct ConversionResponse {
  std::string UID;
  // Left empty when no status is given, so check for presence before reading Code.
  std::optional<StatusResult> Result;
  std::vector<RawObject> Objects;
};

// Queries here are parsed JSON values, unlike the raw strings of RawObject.
struct QueryConversionResponse {
  std::vector<base::json::Value> Queries;
  std::optional<StatusResult> Result;
};

// JSON forms as for the admission types. A RawObject's members are never written: each object
// is an empty JSON object.
std::string MarshalJSON(const ConversionRequest& req);
std::string MarshalJSON(const ConversionResponse& resp);

class ConversionHandler {
 public:
  virtual ~ConversionHandler() = default;
  virtual base::Result<ConversionResponse> ConvertObjects(const base::Context& ctx,
                                                          const ConversionRequest& req) = 0;
};

// Shares no base with ConversionHandler, so a class may implement either one or both. Its input is
// the same QueryDataRequest that ordinary queries use.
class QueryConversionHandler {
 public:
  virtual ~QueryConversionHandler() = default;
  virtual base::Result<QueryConversionResponse> ConvertQueryDataRequest(
      const base::Context& ctx, const QueryDataRequest& req) = 0;
};

}  // namespace backend
