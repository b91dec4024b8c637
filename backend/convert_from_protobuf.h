// Protocol messages into the request model. A request that lacks a sub-message a conversion
// needs fails with a clear message, which fails that call only.
#pragma once

#include "backend/admission.h"
#include "backend/chunked_data.h"
#include "backend/common.h"
#include "backend/conversion.h"
#include "backend/data.h"
#include "backend/diagnostics.h"
#include "backend/resource.h"
#include "backend/stream.h"
#include "base/result.h"
#include "genproto/pluginv2/backend.pb.h"

namespace backend {

User UserFromProto(const pluginv2::User& user);
AppInstanceSettings AppInstanceSettingsFromProto(const pluginv2::AppInstanceSettings& s);
// Pass the plugin id of the context that holds the settings; it becomes their Type.
DataSourceInstanceSettings DataSourceInstanceSettingsFromProto(
    const pluginv2::DataSourceInstanceSettings& s, std::string_view plugin_id);
// Absent sub-messages become empty optionals and a user agent that does not parse is dropped, so
// there is no error to return.
PluginContext PluginContextFromProto(const pluginv2::PluginContext& pctx);
// Both ends are Unix milliseconds: 0 and 60000 give a range of one minute.
TimeRange TimeRangeFromProto(const pluginv2::TimeRange& tr);
// Fails with INVALID_ARGUMENT, quoting the query's ref id, when the time range is not set.
base::Result<DataQuery> DataQueryFromProto(const pluginv2::DataQuery& q);

base::Result<QueryDataRequest> QueryDataRequestFromProto(const pluginv2::QueryDataRequest& req);
base::Result<QueryChunkedDataRequest> QueryChunkedDataRequestFromProto(
    const pluginv2::QueryChunkedDataRequest& req);
CheckHealthRequest CheckHealthRequestFromProto(const pluginv2::CheckHealthRequest& req);
CallResourceRequest CallResourceRequestFromProto(const pluginv2::CallResourceRequest& req);
SubscribeStreamRequest SubscribeStreamRequestFromProto(const pluginv2::SubscribeStreamRequest& req);
PublishStreamRequest PublishStreamRequestFromProto(const pluginv2::PublishStreamRequest& req);
RunStreamRequest RunStreamRequestFromProto(const pluginv2::RunStreamRequest& req);
// A request without kind (admission) or target_version (conversion) fails with
// INVALID_ARGUMENT: every handler needs to know what it is looking at.
base::Result<AdmissionRequest> AdmissionRequestFromProto(const pluginv2::AdmissionRequest& req);
base::Result<ConversionRequest> ConversionRequestFromProto(const pluginv2::ConversionRequest& req);

}  // namespace backend
