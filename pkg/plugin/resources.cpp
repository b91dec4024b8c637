/*
 * Answers the editor's resource calls by relaying them to Cube. CallResource picks a handler by
 * path; the handler checks the request, gets a typed answer from Cube through a fetch function or
 * the load endpoint, rewrites it as the editor's JSON and sends one response. Failures on the way
 * to Cube travel as base::Result errors and are turned into a status and a JSON body only in the
 * handler, so the base::Error a handler returns is whatever sender.Send gave. The settings are
 * taken from each request's plugin context, and the handlers keep no answer from one call to the
 * next.
 */
#include "pkg/plugin/resources.h"

#include <simdjson.h>

#include <unordered_set>
#include <utility>

#include "backend/httpclient/url.h"
#include "base/format.h"
#include "base/json_dom.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "pkg/plugin/cube_answer.h"
#include "pkg/plugin/cube_query.h"
#include "pkg/plugin/cubeclient.h"
#include "pkg/plugin/datasource.h"

namespace pkg::plugin {

namespace {

namespace http = backend::httpclient;
namespace json = base::json;

constexpr char kJSON[] = "application/json";
// Enough distinct values for any filter picker, few enough for Cube to answer quickly.
constexpr int64_t kTagValuesLimit = 10000;
// Stands for a failure to write our own answer after Cube has already replied; the cause goes to
// the log in most handlers, not to the editor.
constexpr char kMarshalFailed[] = "failed to marshal response";

// The body goes out as given and is not checked or escaped here, so callers pass finished JSON
// text.
backend::CallResourceResponse JSONAnswer(int status, std::string body) {
  backend::CallResourceResponse r;
  r.Status = status;
  r.Headers["Content-Type"] = {kJSON};
  r.Body = std::move(body);
  return r;
}

// The query parameters of a resource call's URL.
base::Result<http::Values> QueryParameters(const std::string& raw_url) {
  // Parsing comes first because Query can be asked only of a URL that parsed; the handlers turn
  // the error into a 400.
  auto url = http::ParseURL(raw_url);
  if (!url.ok()) return url.error();
  return url->Query();
}

// An address below the playground base, and the settings it was validated with.
struct PlaygroundTarget {
  // Base and path are joined by plain concatenation, so the path brings its own leading slash.
  std::string url;
  models::PluginSettings settings;
};

// Only the settings survive from the buildAPIURL call; the URL it builds for the empty path is
// dropped. The order matters, since baseAPIURL reads api->Config and the last line moves it into
// the result, after which api must not be used.
base::Result<PlaygroundTarget> Playground(const CubeClient& cube,
                                          const backend::PluginContext& plugin_context,
                                          std::string_view path) {
  // Validates the settings and the URL the way every other call does.
  auto api = cube.buildAPIURL("", plugin_context);
  if (!api.ok()) return api.error();
  auto base_url = cube.baseAPIURL(api->Config);
  if (!base_url.ok()) return base_url.error();
  return PlaygroundTarget{*base_url + std::string(path), std::move(api->Config)};
}

// Sends a request to Cube and decodes its 200 answer with decode.
template <class T, class Decode>
base::Result<T> Fetch(CubeClient& cube, const base::Context& ctx, std::string_view method,
                      const std::string& url, std::string body,
                      const models::PluginSettings& settings, Decode&& decode) {
  auto resp =
      cube.Send(ctx, CubeRequest{.method = method, .url = url, .body = std::move(body)}, settings);
  // A request that got no answer keeps its error as it is; the texts added further down tell a
  // broken body from one that could not be decoded.
  if (!resp.ok()) return resp.error();
  // The status is looked at before body_error, so a 500 whose body broke off is still reported as
  // a CubeAPIError with whatever text is there. Any status but 200 counts as a failure, 201 and
  // 204 included.
  if (resp->status_code != 200) {
    return base::MakeError<CubeAPIError>(resp->status_code, std::move(resp->body));
  }
  if (resp->body_error) return base::Errorf("failed to read response body: %w", resp->body_error);
  // decode must return base::Result<T> or something that converts to it; its error is wrapped
  // here, so decoders need not say that they were reading Cube's answer.
  base::Result<T> decoded = decode(resp->body);
  if (!decoded.ok()) return base::Errorf("failed to parse API response: %w", decoded.error());
  return decoded;
}

// A JSON list of objects (null elements allowed, as they decode to empty objects); null or
// nothing but white space gives an empty list.
base::Result<json::Array> DecodeObjectList(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return json::Array{};
  if (!doc->is_array()) {
    return base::NewError(
        base::Format("cannot decode %s into a list of objects", json::TypeName(*doc)));
  }
  // The elements are checked but not converted, and the first bad one refuses the whole list. For
  // example, [{"member":"a"},null] comes back with two elements, the second still null, while
  // [{"member":"a"},3] is an error.
  for (const json::Value& e : doc->as_array()) {
    if (!e.is_object() && !e.is_null()) {
      return base::NewError(
          base::Format("cannot decode %s into an object of the list", json::TypeName(e)));
    }
  }
  // The array is moved out of the local document, which is not used afterwards; without the move
  // the whole list would be copied.
  return std::move(doc->as_array());
}

// The text a filter picker offers for one value: text as it is, numbers in their shortest
// round-trip form (exponent form below 1e-4 and from 1e6 on), booleans as true and false.
// Lists and objects, which Cube does not put in dimension columns, show as their JSON text.
// Null has no text.
std::optional<std::string> TagText(simdjson::dom::element v) {
  using simdjson::dom::element_type;
  // value_unsafe skips simdjson's error check, which is sound only because each case has already
  // established the element's type. A new case must call the getter that matches it.
  switch (v.type()) {
    case element_type::NULL_VALUE:
      return std::nullopt;
    case element_type::STRING:
      return std::string(v.get_string().value_unsafe());
    case element_type::BOOL:
      return std::string(v.get_bool().value_unsafe() ? "true" : "false");
    case element_type::INT64:
      // Integers go through double so that 5 and 5.0 give the same text and DistinctValues offers
      // them once.
      return base::FormatFloat(static_cast<double>(v.get_int64().value_unsafe()), 'g', -1);
    case element_type::UINT64:
      return base::FormatFloat(static_cast<double>(v.get_uint64().value_unsafe()), 'g', -1);
    case element_type::DOUBLE:
      return base::FormatFloat(v.get_double().value_unsafe(), 'g', -1);
    case element_type::ARRAY:
    case element_type::OBJECT: {
      auto text = json::Marshal(base::json::FromElement(v));
      // A value that cannot be written as JSON is treated like null: it is left out of the picker
      // and the other values still appear.
      if (!text.ok()) return std::nullopt;
      return std::move(text).value();
    }
  }
  // Reached only if type() gives a value that has no case above; such a value has no text and is
  // skipped.
  return std::nullopt;
}

// The distinct values of one member over the rows, in order of first appearance.
std::vector<TagValue> DistinctValues(const CubeAPIResponse& answer, std::string_view key) {
  std::vector<TagValue> values;
  // Data is read only when HasData is set; without it the picker gets an empty list, not an error.
  if (!answer.HasData) return values;
  // Holds the texts already offered, not the JSON values, so the number 5 and the string "5" count
  // as one entry.
  std::unordered_set<std::string> seen;
  for (simdjson::dom::element row : answer.Data) {
    simdjson::dom::object members;
    if (row.get_object().get(members)) continue;  // a null row
    std::optional<simdjson::dom::element> value;
    // The last of repeated keys counts, as for every other object read here.
    for (auto [name, v] : members) {
      // There is no break after a match on purpose: for {"a":1,"a":2} and key a, the loop goes on
      // and ends with 2.
      if (name == key) value = v;
    }
    // A row without the member adds nothing, just like a row where it is null.
    if (!value) continue;
    std::optional<std::string> text = TagText(*value);
    if (!text) continue;
    // insert copies the text into the set before the same string is moved into the list; moving it
    // first would record an empty or unspecified text as seen. Rows with paid, null, open, paid
    // give paid, open.
    if (seen.insert(*text).second) values.push_back(TagValue{std::move(*text)});
  }
  return values;
}

}  // namespace

// The writer escapes the message, so quotes or line breaks in an error text cannot break the JSON.
// If the writer itself fails, a fixed body goes out under the same status.
backend::CallResourceResponse jsonErrorResponse(int status, std::string_view message) {
  base::JsonWriter w(message.size() + 16);
  w.BeginObject().Key("error").String(message).EndObject();
  if (w.error()) return JSONAnswer(status, R"({"error":"internal server error"})");
  return JSONAnswer(status, w.Take());
}

// Puts the error's full message in front of the editor. Handlers whose errors may name internals
// pass a fixed text to the other overload and log the error instead.
backend::CallResourceResponse jsonErrorResponse(int status, const base::Error& err) {
  return jsonErrorResponse(status, err.Message());
}

base::Error Datasource::CallResource(const base::Context& ctx,
                                     const backend::CallResourceRequest& req,
                                     backend::CallResourceResponseSender& sender) {
  const std::string& path = req.Path;
  // Paths are compared whole and case counts, so "metadata/" or "Metadata" ends in the 404 below.
  if (path == "metadata") return handleMetadata(ctx, req, sender);
  if (path == "tag-values") return handleTagValues(ctx, req, sender);
  if (path == "sql") return handleSQLCompilation(ctx, req, sender);
  if (path == "model-files") return handleModelFiles(ctx, req, sender);
  if (path == "db-schema") return handleDbSchema(ctx, req, sender);
  if (path == "generate-schema") {
    // Checked on every call: the role comes with the request, never from an earlier one.
    const auto& user = req.PluginContext.User;
    // A request without a user is refused like one with another role. This comes before the
    // handler's own checks, so a caller who is not an admin gets 403 even for a GET or a malformed
    // body.
    if (user && user->Role == kAdminRole) return handleGenerateSchema(ctx, req, sender);
    return sender.Send(JSONAnswer(403, R"({"error":"access denied"})"));
  }
  backend::CallResourceResponse not_found;
  not_found.Status = 404;
  not_found.Body = R"({"error": "not found"})";
  return sender.Send(not_found);
}

base::Result<CubeMetaResponse> Datasource::fetchCubeMetadata(
    const base::Context& ctx, const backend::PluginContext& plugin_context) {
  auto api = cube_.buildAPIURL("meta", plugin_context);
  if (!api.ok()) return api.error();
  // Errors from here keep their detail, since handleMetadata logs them and shows the editor a
  // fixed text.
  return Fetch<CubeMetaResponse>(cube_, ctx, "GET", api->URL.String(), {}, api->Config,
                                 DecodeCubeMetaResponse);
}

std::pair<std::vector<SelectOption>, std::vector<SelectOption>>
Datasource::extractMetadataFromResponse(const CubeMetaResponse& meta) const {
  std::vector<SelectOption> dimensions;
  std::vector<SelectOption> measures;
  // Separate records: a dimension and a measure may share a name.
  std::unordered_set<std::string_view> dimension_names;
  // Both sets hold views of the names inside meta, which stays unchanged and outlives them. Views
  // of the SelectOption copies would not do: short strings keep their characters inside the
  // object, and those move when the vector grows.
  std::unordered_set<std::string_view> measure_names;
  int64_t views = 0;
  for (const CubeMeta& cube : meta.Cubes) {
    // Members are offered from views only; anything of another type is passed over, with all its
    // dimensions and measures.
    if (cube.Type != "view") continue;
    ++views;
    for (const CubeDimension& d : cube.Dimensions) {
      // The first view to list a name wins. If two views both carry orders.status, the option
      // keeps the type, description and Cube of the first, and the later one is dropped without a
      // log entry.
      if (!dimension_names.insert(d.Name).second) continue;
      dimensions.push_back(SelectOption{.Label = d.Name,
                                        .Value = d.Name,
                                        .Type = d.Type,
                                        .Description = d.Description,
                                        .Cube = cube.Name});
    }
    for (const CubeMeasure& m : cube.Measures) {
      if (!measure_names.insert(m.Name).second) continue;
      // Measures fill Format and Currency as well; dimensions leave both empty, which keeps them
      // out of the JSON.
      measures.push_back(SelectOption{.Label = m.Name,
                                      .Value = m.Name,
                                      .Type = m.Type,
                                      .Description = m.Description,
                                      .Format = m.Format.String(),
                                      .Currency = m.Currency,
                                      .Cube = cube.Name});
    }
  }
  logger().Debug("Extracted metadata from views", "views", views, "dimensions",
                 static_cast<int64_t>(dimensions.size()), "measures",
                 static_cast<int64_t>(measures.size()));
  // The moves are needed because naming the vectors in a braced return would copy them. The log
  // call above reads their sizes and so has to come first.
  return {std::move(dimensions), std::move(measures)};
}

base::Error Datasource::handleMetadata(const base::Context& ctx,
                                       const backend::CallResourceRequest& req,
                                       backend::CallResourceResponseSender& sender) {
  auto log = logger().FromContext(ctx);
  auto meta = fetchCubeMetadata(ctx, req.PluginContext);
  // The cause, which may be bad settings, a failed request or an answer that did not decode, goes
  // to the log alone; the editor sees one fixed text for all of them.
  if (!meta.ok()) {
    log.Error("Failed to fetch cube metadata", "error", meta.error());
    return sender.Send(jsonErrorResponse(500, "failed to fetch metadata from Cube API"));
  }
  auto [dimensions, measures] = extractMetadataFromResponse(*meta);
  auto body = MarshalMetadataResponse(MetadataResponse{std::move(dimensions), std::move(measures)});
  if (!body.ok()) {
    log.Error("Failed to marshal metadata response", "error", body.error());
    return sender.Send(jsonErrorResponse(500, kMarshalFailed));
  }
  return sender.Send(JSONAnswer(200, std::move(body).value()));
}

base::Error Datasource::handleTagValues(const base::Context& ctx,
                                        const backend::CallResourceRequest& req,
                                        backend::CallResourceResponseSender& sender) {
  auto log = logger().FromContext(ctx);
  auto params = QueryParameters(req.URL);
  if (!params.ok()) return sender.Send(jsonErrorResponse(400, "invalid URL"));
  std::string key = params->Get("key");
  // Refused before any request is made, since the key becomes the query's only dimension.
  if (key.empty()) return sender.Send(jsonErrorResponse(400, "key parameter is required"));

  CubeQuery query;
  query.Dimensions = {key};
  // The limit counts Cube's rows, before nulls and repeats are dropped, so the picker may get
  // fewer than 10000 values but not more if Cube keeps to it.
  query.Limit = kTagValuesLimit;
  // Scoping narrows the values to what the dashboard shows; without it the picker still works,
  // so a parameter that does not decode is dropped rather than failing the call.
  if (std::string filters = params->Get("filters"); !filters.empty()) {
    // A null or [] leaves query.Filters untouched, as if the parameter had not been sent. One bad
    // element drops the whole list, so the picker then offers values the dashboard's filters would
    // have excluded.
    auto list = DecodeObjectList(filters);
    if (!list.ok()) {
      log.Warn("Failed to parse scoping filters, ignoring", "error", list.error());
    } else if (!list->empty()) {
      query.Filters = std::move(list).value();
      log.Debug("Scoping tag values with existing filters", "filters", json::Value(query.Filters));
    }
  }
  if (std::string time_dimensions = params->Get("timeDimensions"); !time_dimensions.empty()) {
    // Decoded apart from the filters, so a bad value in one parameter does not cost the scoping
    // given by the other.
    auto list = DecodeObjectList(time_dimensions);
    if (!list.ok()) {
      log.Warn("Failed to parse time dimensions, ignoring", "error", list.error());
    } else if (!list->empty()) {
      query.TimeDimensions = std::move(list).value();
      log.Debug("Scoping tag values with dashboard time range", "timeDimensions",
                json::Value(query.TimeDimensions));
    }
  }
  auto query_json = MarshalCubeQuery(query);
  if (!query_json.ok()) return sender.Send(jsonErrorResponse(500, "failed to marshal query"));

  auto api = cube_.buildAPIURL("load", req.PluginContext);
  if (!api.ok()) {
    log.Error("Failed to build API URL for tag values", "error", api.error());
    return sender.Send(
        jsonErrorResponse(500, base::Errorf("failed to build API URL: %w", api.error())));
  }
  // The settings passed along are the ones the URL was built from, so address and credentials
  // belong to the same configuration.
  auto body = cube_.doCubeLoadRequest(ctx, api->URL.String(), *query_json, api->Config);
  if (!body.ok()) {
    log.Error("Failed to fetch tag values from Cube API", "error", body.error());
    // The picker shows Cube's own complaint (an unknown member, a bad filter) as Cube wrote it.
    if (const auto* cube_err = base::As<CubeAPIError>(body.error())) {
      // Cube's status goes through along with its body: a 400 from Cube reaches the editor as 400,
      // not as the 500 used for failures without an answer from Cube.
      return sender.Send(JSONAnswer(cube_err->StatusCode, cube_err->Body));
    }
    return sender.Send(jsonErrorResponse(500, body.error()));
  }
  // The decoded rows point into memory owned by this parser. It must be declared before answer,
  // live until DistinctValues has copied the texts out, and not parse anything else in between.
  simdjson::dom::parser parser;
  auto answer = DecodeCubeAPIResponse(parser, *body);
  if (!answer.ok()) {
    log.Error("Failed to parse Cube API response for tag values", "error", answer.error(), "body",
              *body);
    return sender.Send(jsonErrorResponse(500, "failed to parse API response"));
  }
  // The rows are searched for the same string that was asked for as the dimension, since Cube
  // names row members by their full member name.
  auto values = MarshalTagValues(DistinctValues(*answer, key));
  if (!values.ok()) return sender.Send(jsonErrorResponse(500, kMarshalFailed));
  return sender.Send(JSONAnswer(200, std::move(values).value()));
}

base::Result<std::string> Datasource::fetchCubeSQL(const base::Context& ctx,
                                                   std::string_view query_json,
                                                   const backend::PluginContext& plugin_context) {
  auto api = cube_.buildAPIURL("sql", plugin_context);
  if (!api.ok()) return base::Errorf("failed to build API URL: %w", api.error());
  auto url = http::ParseURL(api->URL.String());
  if (!url.ok()) return base::Errorf("failed to parse API URL: %w", url.error());
  http::Values params;
  params.Set("query", std::string(query_json));
  // The query has to be encoded, as a raw & or # inside a filter value would cut the parameter
  // short. The assignment replaces any query string the built URL already had.
  url->raw_query = params.Encode();
  auto resp = cube_.Send(ctx, CubeRequest{.url = url->String()}, api->Config);
  if (!resp.ok()) return resp.error();
  // Here body_error is checked before the status, the reverse of Fetch, so a refusal whose body
  // broke off is reported as a read error and not as a CubeAPIError.
  if (resp->body_error) return base::Errorf("failed to read response body: %w", resp->body_error);
  if (resp->status_code != 200) {
    return base::MakeError<CubeAPIError>(resp->status_code, std::move(resp->body));
  }
  auto sql = DecodeCubeSQLResponse(resp->body);
  if (!sql.ok()) return base::Errorf("failed to parse API response: %w", sql.error());
  // This check must stay ahead of the front() calls below, which are undefined on an empty array.
  if (sql->SQL.empty()) return base::NewError("SQL array is empty");
  if (!sql->SQL.front().is_string()) return base::NewError("SQL response is not a string");
  // Only the SQL text is returned; the parameters after it are dropped. For ["SELECT 1 WHERE a =
  // $1", ["paid"]] the editor gets the text with $1 still in it.
  return sql->SQL.front().as_string();
}

base::Error Datasource::handleSQLCompilation(const base::Context& ctx,
                                             const backend::CallResourceRequest& req,
                                             backend::CallResourceResponseSender& sender) {
  auto log = logger().FromContext(ctx);
  auto params = QueryParameters(req.URL);
  if (!params.ok()) return sender.Send(jsonErrorResponse(400, "invalid URL"));
  std::string query = params->Get("query");
  if (query.empty()) return sender.Send(jsonErrorResponse(400, "query parameter is required"));
  // Decoded only to refuse what Cube could not read; Cube gets the editor's own text, keys this
  // data source does not know included. Null decodes as an empty query but is no query object.
  if (!DecodeCubeQuery(query).ok() || base::TrimSpace(query) == "null") {
    return sender.Send(jsonErrorResponse(400, "invalid query JSON"));
  }
  auto sql = fetchCubeSQL(ctx, query, req.PluginContext);
  if (!sql.ok()) {
    log.Error("Failed to fetch SQL from Cube", "error", sql.error());
    // Unlike handleTagValues, this does not pass on Cube's own status: a 400 from Cube reaches the
    // editor as a 500 carrying the error's message.
    return sender.Send(jsonErrorResponse(500, sql.error()));
  }
  auto body = MarshalSQLAnswer(*sql);
  if (!body.ok()) {
    log.Error("Failed to marshal SQL response", "error", body.error());
    return sender.Send(jsonErrorResponse(500, kMarshalFailed));
  }
  return sender.Send(JSONAnswer(200, std::move(body).value()));
}

base::Result<ModelFilesResponse> Datasource::fetchCubeModelFiles(
    const base::Context& ctx, const backend::PluginContext& plugin_context) {
  // Playground addresses are built from the base URL rather than by buildAPIURL, which here serves
  // only to check and load the settings.
  auto target = Playground(cube_, plugin_context, "/playground/files");
  if (!target.ok()) return target.error();
  return Fetch<ModelFilesResponse>(cube_, ctx, "GET", target->url, {}, target->settings,
                                   DecodeModelFilesResponse);
}

base::Result<DbSchemaResponse> Datasource::fetchCubeDbSchema(
    const base::Context& ctx, const backend::PluginContext& plugin_context) {
  auto target = Playground(cube_, plugin_context, "/playground/db-schema");
  if (!target.ok()) return target.error();
  // The settings checked while building the target are the ones the request is sent with, so they
  // are not loaded a second time.
  return Fetch<DbSchemaResponse>(cube_, ctx, "GET", target->url, {}, target->settings,
                                 DecodeDbSchemaResponse);
}

base::Result<GenerateSchemaResponse> Datasource::fetchCubeGenerateSchema(
    const base::Context& ctx, const GenerateSchemaRequest& request,
    const backend::PluginContext& plugin_context) {
  auto target = Playground(cube_, plugin_context, "/playground/generate-schema");
  if (!target.ok()) return target.error();
  // Cube gets a body written anew from the decoded fields, so keys that GenerateSchemaRequest does
  // not know are lost on the way, unlike the sql call, which forwards the editor's text.
  auto body = MarshalGenerateSchemaRequest(request);
  if (!body.ok()) return base::Errorf("failed to marshal request body: %w", body.error());
  return Fetch<GenerateSchemaResponse>(cube_, ctx, "POST", target->url, std::move(body).value(),
                                       target->settings, DecodeGenerateSchemaResponse);
}

base::Error Datasource::handleModelFiles(const base::Context& ctx,
                                         const backend::CallResourceRequest& req,
                                         backend::CallResourceResponseSender& sender) {
  auto log = logger().FromContext(ctx);
  auto files = fetchCubeModelFiles(ctx, req.PluginContext);
  if (!files.ok()) {
    // The reason may name addresses and Cube's internals; the editor gets the fixed text.
    log.Error("Failed to fetch cube model files", "error", files.error());
    return sender.Send(jsonErrorResponse(500, "failed to fetch model files from Cube API"));
  }
  // The answer is decoded and written again rather than passed through, so the editor receives
  // just the members ModelFilesResponse declares, even if Cube's answer carries more.
  auto body = MarshalModelFilesResponse(*files);
  if (!body.ok()) {
    log.Error("Failed to marshal model files response", "error", body.error());
    return sender.Send(jsonErrorResponse(500, kMarshalFailed));
  }
  return sender.Send(JSONAnswer(200, std::move(body).value()));
}

base::Error Datasource::handleDbSchema(const base::Context& ctx,
                                       const backend::CallResourceRequest& req,
                                       backend::CallResourceResponseSender& sender) {
  auto log = logger().FromContext(ctx);
  auto schema = fetchCubeDbSchema(ctx, req.PluginContext);
  // An answer without a tables schema is not a failure: it decodes with TablesSchema absent and
  // goes on to the writer below.
  if (!schema.ok()) {
    log.Error("Failed to fetch cube database schema", "error", schema.error());
    return sender.Send(jsonErrorResponse(500, "failed to fetch database schema from Cube API"));
  }
  auto body = MarshalDbSchemaResponse(*schema);
  if (!body.ok()) {
    log.Error("Failed to marshal database schema response", "error", body.error());
    return sender.Send(jsonErrorResponse(500, kMarshalFailed));
  }
  return sender.Send(JSONAnswer(200, std::move(body).value()));
}

base::Error Datasource::handleGenerateSchema(const base::Context& ctx,
                                             const backend::CallResourceRequest& req,
                                             backend::CallResourceResponseSender& sender) {
  auto log = logger().FromContext(ctx);
  // The role is not checked here; CallResource does that before calling, so any new route to this
  // handler needs the same check. The method is compared exactly and before the body is read.
  if (req.Method != "POST") return sender.Send(jsonErrorResponse(405, "method not allowed"));
  // A body that does not decode ends here with a 400, so Cube is not asked to generate anything
  // from it.
  auto request = DecodeGenerateSchemaRequest(req.Body);
  if (!request.ok()) {
    log.Error("Failed to parse generate schema request", "error", request.error());
    return sender.Send(jsonErrorResponse(400, "invalid request body"));
  }
  auto files = fetchCubeGenerateSchema(ctx, *request, req.PluginContext);
  // Covers bad settings and a request that could not be written as well as Cube's refusals; only
  // the log tells them apart.
  if (!files.ok()) {
    log.Error("Failed to generate cube schema", "error", files.error());
    return sender.Send(jsonErrorResponse(500, "failed to generate schema from Cube API"));
  }
  auto body = MarshalGenerateSchemaResponse(*files);
  if (!body.ok()) {
    log.Error("Failed to marshal generate schema response", "error", body.error());
    return sender.Send(jsonErrorResponse(500, kMarshalFailed));
  }
  return sender.Send(JSONAnswer(200, std::move(body).value()));
}

}  // namespace pkg::plugin
