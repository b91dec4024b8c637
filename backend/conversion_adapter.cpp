/*
 * Serves a conversion call by choosing between two handlers. ConvertObjects translates the wire
 * message and leaves the choice to Convert, which first tries to read the objects as query
 * requests. If that works, ConvertQueries runs them through the query handler and packs the
 * results as JSON objects; otherwise the unchanged request goes to the conversion handler.
 */
#include "backend/conversion_adapter.h"

#include "backend/convert_from_protobuf.h"
#include "backend/convert_to_protobuf.h"
#include "backend/grpc_status.h"
#include "backend/query_data_request_json.h"
#include "base/format.h"

namespace backend {

namespace {

constexpr std::string_view kJSONContentType = "application/json";

}  // namespace

base::Result<std::vector<QueryDataRequest>> QueryDataRequestsFromObjects(
    const ConversionRequest& req) {
  std::vector<QueryDataRequest> out;
  out.reserve(req.Objects.size());
  for (const RawObject& object : req.Objects) {
    // An exact match: "application/json; charset=utf-8" is refused as well.
    if (object.ContentType != kJSONContentType) {
      return base::NewError(base::Format("unsupported content type %s", object.ContentType));
    }
    auto decoded = QueryDataRequestFromJSON(object.Raw);
    if (!decoded.ok()) return base::Errorf("unmarshal: %w", decoded.error());
    // Set after decoding, so the context of the conversion request replaces whatever the decoded
    // one held.
    decoded->PluginContext = req.PluginContext;
    out.push_back(std::move(decoded).value());
  }
  return out;
}

base::Result<ConversionResponse> ConversionResponseFromQueries(
    const std::vector<base::json::Value>& queries) {
  ConversionResponse out;
  out.Objects.reserve(queries.size());
  for (const auto& query : queries) {
    auto json = base::json::Marshal(query);
    if (!json.ok()) return base::Errorf("marshal: %w", json.error());
    out.Objects.push_back(RawObject{std::move(json).value(), std::string(kJSONContentType)});
  }
  return out;
}

base::Result<pluginv2::ConversionResponse> ConversionAdapter::ConvertObjects(
    const base::Context& ctx, const pluginv2::ConversionRequest& req) {
  auto converted = ConversionRequestFromProto(req);
  if (!converted.ok()) return converted.error();
  auto result = Convert(ctx, *converted);
  if (!result.ok()) return result.error();
  return ConversionResponseToProto(*result);
}

base::Result<ConversionResponse> ConversionAdapter::Convert(const base::Context& ctx,
                                                            const ConversionRequest& req) {
  // Keeps why the objects could not be read as query requests; it stays empty when there is no
  // query handler to try.
  base::Error not_queries;
  if (queryConversionHandler_) {
    auto requests = QueryDataRequestsFromObjects(req);
    // One unreadable object sends the whole request to the other handler, while an empty object
    // list reads successfully and stays here. Once the queries are read, an error from the query
    // handler is final and does not fall back.
    if (requests.ok()) return ConvertQueries(ctx, *requests);
    not_queries = requests.error();
  }
  if (!conversionHandler_) {
    // Only a query-conversion handler was given, and these objects are not query requests.
    if (!not_queries) return StatusError(grpc::StatusCode::UNIMPLEMENTED, "no conversion handler");
    return StatusError(
        grpc::StatusCode::UNIMPLEMENTED,
        "no conversion handler for objects that are not query requests: " + not_queries.Message());
  }
  return conversionHandler_->ConvertObjects(ctx, req);
}

base::Result<ConversionResponse> ConversionAdapter::ConvertQueries(
    const base::Context& ctx, const std::vector<QueryDataRequest>& requests) {
  std::vector<base::json::Value> queries;
  for (const QueryDataRequest& request : requests) {
    auto converted = queryConversionHandler_->ConvertQueryDataRequest(ctx, request);
    // The first failure ends the call and drops the queries already gathered.
    if (!converted.ok()) return converted.error();
    // Flattens the answers in request order: two requests that convert to two queries and one
    // query give three objects.
    for (auto& query : converted->Queries) queries.push_back(std::move(query));
  }
  return ConversionResponseFromQueries(queries);
}

}  // namespace backend
