/*
 * Turns protocol messages into the structs that handlers work with. Each request conversion goes
 * through PluginContextFromProto, so all calls see the user, settings and configuration by the
 * same rules. Conversions that need a sub-message check for it first and return an
 * INVALID_ARGUMENT error; the others return a plain value, and an unset scalar simply arrives as
 * its protobuf default. Query lists are converted as a unit, so one unusable query fails its
 * request. Nothing here keeps state between calls.
 */
#include "backend/convert_from_protobuf.h"

#include <chrono>

#include "backend/grpc_status.h"
#include "base/format.h"

namespace backend {

namespace {

// A protobuf map has no defined order; the std::map made from it is sorted by key.
std::map<std::string, std::string> StringMap(
    const google::protobuf::Map<std::string, std::string>& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

// A template because the plain and the chunked request are unrelated message types that both have
// a queries field. It stops at the first query that fails and returns that error, so a caller gets
// the full list in its original order or none of it.
template <class Message>
base::Result<std::vector<DataQuery>> Queries(const Message& req) {
  std::vector<DataQuery> out;
  out.reserve(static_cast<size_t>(req.queries_size()));
  for (const auto& q : req.queries()) {
    auto converted = DataQueryFromProto(q);
    if (!converted.ok()) return converted.error();
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace

User UserFromProto(const pluginv2::User& user) {
  // Filled by position: the order of the four strings has to match the order of the fields in
  // User, and the compiler would not notice a swap.
  return User{user.login(), user.name(), user.email(), user.role()};
}

AppInstanceSettings AppInstanceSettingsFromProto(const pluginv2::AppInstanceSettings& s) {
  AppInstanceSettings out;
  out.JSONData = s.jsondata();
  out.DecryptedSecureJSONData = StringMap(s.decryptedsecurejsondata());
  // An unset timestamp is 0 and becomes the start of 1970, not a missing time.
  out.Updated = base::Time::FromUnixMillis(s.lastupdatedms());
  out.APIVersion = s.apiversion();
  return out;
}

DataSourceInstanceSettings DataSourceInstanceSettingsFromProto(
    const pluginv2::DataSourceInstanceSettings& s, std::string_view plugin_id) {
  DataSourceInstanceSettings out;
  out.ID = s.id();
  out.UID = s.uid();
  // The settings message is not asked for a type; the plugin id of the surrounding context is
  // used.
  out.Type = std::string(plugin_id);
  out.Name = s.name();
  out.URL = s.url();
  out.User = s.user();
  out.Database = s.database();
  out.BasicAuthEnabled = s.basicauthenabled();
  out.BasicAuthUser = s.basicauthuser();
  out.JSONData = s.jsondata();
  out.DecryptedSecureJSONData = StringMap(s.decryptedsecurejsondata());
  out.Updated = base::Time::FromUnixMillis(s.lastupdatedms());
  out.APIVersion = s.apiversion();
  return out;
}

PluginContext PluginContextFromProto(const pluginv2::PluginContext& pctx) {
  PluginContext out;
  out.OrgID = pctx.orgid();
  out.PluginID = pctx.pluginid();
  out.PluginVersion = pctx.pluginversion();
  // Protobuf getters return a default instance for an absent message. Without the presence checks
  // here and below, a handler would see a user or settings made of empty values instead of an
  // empty optional.
  if (pctx.has_user()) out.User = UserFromProto(pctx.user());
  if (pctx.has_appinstancesettings()) {
    out.AppInstanceSettings = AppInstanceSettingsFromProto(pctx.appinstancesettings());
  }
  if (pctx.has_datasourceinstancesettings()) {
    out.DataSourceInstanceSettings =
        DataSourceInstanceSettingsFromProto(pctx.datasourceinstancesettings(), pctx.pluginid());
  }
  out.OrvaneConfig = config::OrvaneCfg(
      config::OrvaneCfg::Map(pctx.orvaneconfig().begin(), pctx.orvaneconfig().end()));
  // A user agent that does not parse is dropped and the field stays unset, so an odd client string
  // does not fail the call.
  if (!pctx.useragent().empty()) {
    auto ua = useragent::UserAgent::Parse(pctx.useragent());
    if (ua.ok()) out.UserAgent = std::move(*ua);
  }
  out.APIVersion = pctx.apiversion();
  // The generated accessor ends in an underscore because namespace is a C++ keyword.
  out.Namespace = pctx.namespace_();
  return out;
}

TimeRange TimeRangeFromProto(const pluginv2::TimeRange& tr) {
  return TimeRange{base::Time::FromUnixMillis(tr.fromepochms()),
                   base::Time::FromUnixMillis(tr.toepochms())};
}

base::Result<DataQuery> DataQueryFromProto(const pluginv2::DataQuery& q) {
  // Presence is what counts, not content: an empty time range message passes and yields a range
  // from 0 to 0.
  if (!q.has_timerange()) {
    return StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                       base::Format("query %q has no time range", q.refid()));
  }
  DataQuery out;
  out.RefID = q.refid();
  out.QueryType = q.querytype();
  out.MaxDataPoints = q.maxdatapoints();
  // The protocol sends whole milliseconds, so 1500 becomes one and a half seconds.
  out.Interval = std::chrono::milliseconds(q.intervalms());
  out.TimeRange = TimeRangeFromProto(q.timerange());
  out.JSON = q.json();
  return out;
}

base::Result<QueryDataRequest> QueryDataRequestFromProto(const pluginv2::QueryDataRequest& req) {
  // Done first, so that a bad query ends the conversion before the context and headers are built.
  auto queries = Queries(req);
  if (!queries.ok()) return queries.error();
  QueryDataRequest out;
  out.PluginContext = PluginContextFromProto(req.plugincontext());
  out.Headers = StringMap(req.headers());
  out.Queries = std::move(*queries);
  // Cast by number with no range check: the two enums must keep equal values, and an unknown
  // number is carried on into the request.
  out.Format = static_cast<DataFrameFormat>(req.format());
  return out;
}

base::Result<QueryChunkedDataRequest> QueryChunkedDataRequestFromProto(
    const pluginv2::QueryChunkedDataRequest& req) {
  auto queries = Queries(req);
  if (!queries.ok()) return queries.error();
  QueryChunkedDataRequest out;
  out.PluginContext = PluginContextFromProto(req.plugincontext());
  out.Headers = StringMap(req.headers());
  out.Queries = std::move(*queries);
  out.Format = static_cast<DataFrameFormat>(req.format());
  return out;
}

CheckHealthRequest CheckHealthRequestFromProto(const pluginv2::CheckHealthRequest& req) {
  CheckHealthRequest out;
  out.PluginContext = PluginContextFromProto(req.plugincontext());
  out.Headers = StringMap(req.headers());
  return out;
}

CallResourceRequest CallResourceRequestFromProto(const pluginv2::CallResourceRequest& req) {
  CallResourceRequest out;
  out.PluginContext = PluginContextFromProto(req.plugincontext());
  out.Path = req.path();
  out.Method = req.method();
  out.URL = req.url();
  // One header name can have several values; they stay in the order in which they were sent.
  for (const auto& [key, list] : req.headers()) {
    out.Headers[key] = std::vector<std::string>(list.values().begin(), list.values().end());
  }
  out.Body = req.body();
  return out;
}

// Subscribe, publish and run requests share these four fields. Out must be named by the caller,
// since it appears only as the return type; In is deduced.
template <class Out, class In>
Out StreamRequestFromProto(const In& req) {
  Out out;
  out.PluginContext = PluginContextFromProto(req.plugincontext());
  out.Path = req.path();
  out.Data = req.data();
  out.Headers = StringMap(req.headers());
  return out;
}

SubscribeStreamRequest SubscribeStreamRequestFromProto(
    const pluginv2::SubscribeStreamRequest& req) {
  return StreamRequestFromProto<SubscribeStreamRequest>(req);
}

PublishStreamRequest PublishStreamRequestFromProto(const pluginv2::PublishStreamRequest& req) {
  return StreamRequestFromProto<PublishStreamRequest>(req);
}

RunStreamRequest RunStreamRequestFromProto(const pluginv2::RunStreamRequest& req) {
  return StreamRequestFromProto<RunStreamRequest>(req);
}

base::Result<AdmissionRequest> AdmissionRequestFromProto(const pluginv2::AdmissionRequest& req) {
  if (!req.has_kind()) {
    return StatusError(grpc::StatusCode::INVALID_ARGUMENT, "admission request has no kind");
  }
  AdmissionRequest out;
  out.PluginContext = PluginContextFromProto(req.plugincontext());
  // Also cast by number, so the values of both operation enums have to stay in step.
  out.Operation = static_cast<AdmissionRequestOperation>(req.operation());
  out.Kind = GroupVersionKind{req.kind().group(), req.kind().version(), req.kind().kind()};
  out.ObjectBytes = req.object_bytes();
  out.OldObjectBytes = req.old_object_bytes();
  return out;
}

base::Result<ConversionRequest> ConversionRequestFromProto(const pluginv2::ConversionRequest& req) {
  if (!req.has_target_version()) {
    return StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                       "conversion request has no target_version");
  }
  ConversionRequest out;
  out.PluginContext = PluginContextFromProto(req.plugincontext());
  out.UID = req.uid();
  // Positional again: group first, then version.
  out.TargetVersion = GroupVersion{req.target_version().group(), req.target_version().version()};
  out.Objects.reserve(static_cast<size_t>(req.objects_size()));
  for (const auto& object : req.objects()) {
    // The raw bytes are passed on uninterpreted; whether they hold a query request is decided
    // later from the content type and the JSON.
    out.Objects.push_back(RawObject{object.raw(), object.content_type()});
  }
  return out;
}

}  // namespace backend
