// The admission and conversion adapters with their conversions, the query-conversion path and the
// JSON forms of their types.
#include "backend/conversion_adapter.h"
#include "backend/convert_from_protobuf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/admission_adapter.h"
#include "backend/grpc_status.h"
#include "backend/query_data_request_json.h"

namespace backend {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The conversions under test read this context back: org 4 turns up in each converted query,
// "ds-1" in the settings a handler receives, and the secret is there so that the JSON tests can
// prove it stays out of their output.
pluginv2::PluginContext ProtoContext() {
  pluginv2::PluginContext p;
  p.set_orgid(4);
  p.set_pluginid("orvane-cube-datasource");
  // Calling the mutable accessor is what marks the sub-message as present. PluginContextFromProto
  // fills its optional settings only when the message is present, and the checks below dereference
  // that optional.
  auto* ds = p.mutable_datasourceinstancesettings();
  ds->set_uid("ds-1");
  (*ds->mutable_decryptedsecurejsondata())["apiSecret"] = "s3cret";
  return p;
}

// Gives opposite answers on its two methods: validation allows and carries no result, mutation
// refuses and carries a full one. Between them the adapter has to leave the result field unset
// once and fill it once.
class FakeAdmission : public AdmissionHandler {
 public:
  base::Result<ValidationResponse> ValidateAdmission(const base::Context&,
                                                     const AdmissionRequest& req) override {
    // Recorded before the fail check, so a call that ends in an error still leaves its request
    // behind.
    seen = req;
    if (fail) return base::NewError("not allowed here");
    return ValidationResponse{true, std::nullopt, {"first", "second"}};
  }
  base::Result<MutationResponse> MutateAdmission(const base::Context&,
                                                 const AdmissionRequest& req) override {
    seen = req;
    return MutationResponse{false, StatusResult{"Failure", "bad", "Invalid", 422}, {}, "mutated"};
  }
  // Holds the latest request only. Resetting it to an empty request before a call shows afterwards
  // whether the handler ran.
  AdmissionRequest seen;
  bool fail = false;
};

TEST(AdmissionAdapterTest, ConvertsTheRequestAndCopiesTheAnswer) {
  auto handler = std::make_shared<FakeAdmission>();
  AdmissionAdapter adapter(handler);
  pluginv2::AdmissionRequest req;
  *req.mutable_plugincontext() = ProtoContext();
  // AdmissionRequestFromProto casts the operation by number, so this also guards that both enums
  // give DELETE the same value. The text form is checked as well, since it goes through a separate
  // mapping.
  req.set_operation(pluginv2::AdmissionRequest::DELETE);
  req.mutable_kind()->set_group("dashboard.orvane.app");
  req.mutable_kind()->set_version("v1");
  req.mutable_kind()->set_kind("Dashboard");
  req.set_object_bytes("{\"new\":1}");
  req.set_old_object_bytes("{\"old\":1}");

  auto validated = adapter.ValidateAdmission(base::Context(), req);
  ASSERT_TRUE(validated.ok()) << validated.error().Message();
  EXPECT_TRUE(validated->allowed());
  EXPECT_FALSE(validated->has_result()) << "no result given, none sent";
  EXPECT_THAT(validated->warnings(), ElementsAre("first", "second"));
  // A reference into the handler, not a snapshot: the next adapter call overwrites what it shows,
  // so these checks have to come before MutateAdmission.
  const AdmissionRequest& seen = handler->seen;
  EXPECT_EQ(seen.Operation, AdmissionRequestOperation::kDelete);
  EXPECT_EQ(AdmissionRequestOperationText(seen.Operation), "DELETE");
  EXPECT_EQ(seen.Kind.Group, "dashboard.orvane.app");
  EXPECT_EQ(seen.Kind.Version, "v1");
  EXPECT_EQ(seen.Kind.Kind, "Dashboard");
  EXPECT_EQ(seen.ObjectBytes, "{\"new\":1}");
  EXPECT_EQ(seen.OldObjectBytes, "{\"old\":1}");
  EXPECT_EQ(seen.PluginContext.OrgID, 4);
  EXPECT_EQ(seen.PluginContext.DataSourceInstanceSettings->UID, "ds-1");

  auto mutated = adapter.MutateAdmission(base::Context(), req);
  ASSERT_TRUE(mutated.ok());
  EXPECT_FALSE(mutated->allowed());
  ASSERT_TRUE(mutated->has_result());
  EXPECT_EQ(mutated->result().status(), "Failure");
  EXPECT_EQ(mutated->result().message(), "bad");
  EXPECT_EQ(mutated->result().reason(), "Invalid");
  EXPECT_EQ(mutated->result().code(), 422);
  EXPECT_EQ(mutated->object_bytes(), "mutated");

  // From here validation fails in the handler. The adapter has to pass that error on with its
  // message unchanged.
  handler->fail = true;
  auto failed = adapter.ValidateAdmission(base::Context(), req);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "not allowed here");

  // Without a kind the handler could not know what it looks at: a clear error, no call.
  req.clear_kind();
  // The earlier calls left {"new":1} in ObjectBytes. Unless it is cleared here, the empty check at
  // the end could not tell an old request from a new one.
  handler->seen = {};
  auto no_kind = adapter.MutateAdmission(base::Context(), req);
  ASSERT_FALSE(no_kind.ok());
  EXPECT_EQ(ToGrpcStatus(no_kind.error()).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(ToGrpcStatus(no_kind.error()).error_message(), "admission request has no kind");
  EXPECT_EQ(handler->seen.ObjectBytes, "");
}

// The fixed answer, one YAML object with a Success result and the UID echoed, differs from what
// the query path returns in each of those fields. A test can therefore tell from the reply alone
// which handler produced it.
class FakeConversion : public ConversionHandler {
 public:
  base::Result<ConversionResponse> ConvertObjects(const base::Context&,
                                                  const ConversionRequest& req) override {
    seen = req;
    ++calls;
    ConversionResponse out;
    out.UID = req.UID;
    out.Result = StatusResult{"Success", "", "", 200};
    out.Objects = {RawObject{"converted", "application/yaml"}};
    return out;
  }
  ConversionRequest seen;
  // Adds up over the life of the object, so adapters that share one fake also share its count.
  int calls = 0;
};

// Each query becomes {"refId": ..., "from": <the request's org>}, so the test sees the order and
// that the request got the call's plugin context.
class FakeQueryConversion : public QueryConversionHandler {
 public:
  base::Result<QueryConversionResponse> ConvertQueryDataRequest(
      const base::Context&, const QueryDataRequest& req) override {
    // Stored before the loop, so a request that contains the query "bad" is recorded too.
    seen.push_back(req);
    QueryConversionResponse out;
    for (const auto& q : req.Queries) {
      // Queries are taken in order and the first "bad" one ends the call; whatever was already put
      // into out is dropped.
      if (q.RefID == "bad") return base::NewError("cannot convert query bad");
      out.Queries.push_back(
          base::json::Object{{"refId", q.RefID}, {"org", req.PluginContext.OrgID}});
    }
    return out;
  }
  // One entry per handler call, not per query. An empty list means the query path never reached
  // the handler.
  std::vector<QueryDataRequest> seen;
};

// Takes pairs of raw bytes and content type and keeps their order. The target version is set so
// that ConversionRequestFromProto accepts the request; a test of the refusal has to clear it
// again.
pluginv2::ConversionRequest ConversionOf(std::vector<std::pair<std::string, std::string>> objects) {
  pluginv2::ConversionRequest req;
  *req.mutable_plugincontext() = ProtoContext();
  req.set_uid("conversion-7");
  req.mutable_target_version()->set_group("query.orvane.app");
  req.mutable_target_version()->set_version("v2");
  for (auto& [raw, type] : objects) {
    auto* o = req.add_objects();
    o->set_raw(raw);
    o->set_content_type(type);
  }
  return req;
}

// Matched exactly when objects are read as query requests: the same text followed by a charset
// parameter is turned down in the cases below.
constexpr const char* kJSON = "application/json";

// With both handlers present the adapter hides why it fell back to the object conversion. Each
// case is therefore run twice: through the adapter for the routing, and through
// QueryDataRequestsFromObjects for the reason.
TEST(ConversionAdapterTest, ObjectsThatAreQueryRequestsGoToTheQueryConversionOthersFallBack) {
  struct Case {
    const char* name;
    // Raw bytes first, content type second.
    std::vector<std::pair<std::string, std::string>> objects;
    // Empty: the objects are query requests; otherwise why they are not.
    std::string not_queries;
    // Queries of all requests in one flat list, in request order and then query order. The keys
    // come out sorted, so "org" precedes "refId" although the fake names them the other way round.
    std::vector<std::string> converted;  // the objects of the answer when they are
  };
  // An empty not_queries is also the switch between the two branches of the loop. Where the
  // parser's own wording is not pinned down, only the "unmarshal: " prefix is given.
  const std::vector<Case> cases = {
      {"one request, keys in any case",
       {{R"({"queries":[{"REFID":"A"}],"format":1})", kJSON}},
       "",
       {R"({"org":4,"refId":"A"})"}},
      {"several requests and queries, in order",
       {{R"({"Queries":[{"RefID":"A"},{"refId":"B"}]})", kJSON},
        {R"({"queries":[{"refid":"C"}]})", kJSON}},
       "",
       {R"({"org":4,"refId":"A"})", R"({"org":4,"refId":"B"})", R"({"org":4,"refId":"C"})"}},
      {"another content type",
       {{R"({"queries":[]})", "application/yaml"}},
       "unsupported content type application/yaml",
       {}},
      {"a content type with parameters",
       {{R"({"queries":[]})", "application/json; charset=utf-8"}},
       "unsupported content type application/json; charset=utf-8",
       {}},
      {"not JSON at all", {{"queries: [A]", kJSON}}, "unmarshal: ", {}},
      {"a field of the wrong kind",
       {{R"({"Queries":{"RefID":"A"}})", kJSON}},
       "unmarshal: cannot decode object into list \"Queries\"",
       {}},
      {"one good object and one bad",
       {{R"({"queries":[]})", kJSON}, {"[1,2", kJSON}},
       "unmarshal: ",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each case, so that calls starts at zero and seen starts empty.
    auto conversion = std::make_shared<FakeConversion>();
    auto queries = std::make_shared<FakeQueryConversion>();
    ConversionAdapter adapter(conversion, queries);
    auto req = ConversionOf(c.objects);
    auto result = adapter.ConvertObjects(base::Context(), req);
    ASSERT_TRUE(result.ok()) << result.error().Message();

    // The reading step needs the converted request, not the protocol message, so the conversion is
    // repeated here outside the adapter.
    auto converted = ConversionRequestFromProto(req);
    ASSERT_TRUE(converted.ok());
    auto read = QueryDataRequestsFromObjects(*converted);
    if (c.not_queries.empty()) {
      ASSERT_TRUE(read.ok()) << read.error().Message();
      EXPECT_EQ(conversion->calls, 0);
      EXPECT_EQ(result->uid(), "") << "a query conversion answers without UID";
      EXPECT_FALSE(result->has_result());
      std::vector<std::string> raws;
      for (const auto& o : result->objects()) {
        raws.push_back(o.raw());
        EXPECT_EQ(o.content_type(), kJSON);
      }
      EXPECT_EQ(raws, c.converted);
      // The object's own JSON names no plugin context in these cases, so "ds-1" can only come from
      // the call.
      for (const auto& seen : queries->seen) {
        EXPECT_EQ(seen.PluginContext.DataSourceInstanceSettings->UID, "ds-1");
      }
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_THAT(read.error().Message(), HasSubstr(c.not_queries));
      EXPECT_TRUE(queries->seen.empty());
      // The conversion handler got the whole request, and its answer is copied.
      ASSERT_EQ(conversion->calls, 1);
      EXPECT_EQ(conversion->seen.UID, "conversion-7");
      EXPECT_EQ(conversion->seen.TargetVersion.Group, "query.orvane.app");
      EXPECT_EQ(conversion->seen.TargetVersion.Version, "v2");
      // Checked before index 0 is used. In the case with one good and one bad object the size is
      // 2: a single unreadable object sends the whole request, the good object included, to the
      // conversion handler.
      ASSERT_EQ(conversion->seen.Objects.size(), c.objects.size());
      EXPECT_EQ(conversion->seen.Objects[0].Raw, c.objects[0].first);
      EXPECT_EQ(conversion->seen.Objects[0].ContentType, c.objects[0].second);
      EXPECT_EQ(result->uid(), "conversion-7");
      ASSERT_TRUE(result->has_result());
      EXPECT_EQ(result->result().code(), 200);
      // The fake answers with one object whatever it was given, so this is 1 even when two objects
      // were sent.
      ASSERT_EQ(result->objects_size(), 1);
      EXPECT_EQ(result->objects(0).raw(), "converted");
      EXPECT_EQ(result->objects(0).content_type(), "application/yaml");
    }
  }
}

// Keys are written in mixed case on purpose, such as "HEADERS" and "TO", because matching ignores
// case. An unknown key is skipped without an error.
TEST(ConversionAdapterTest, TheDecodedQueryRequestKeepsEveryField) {
  auto req = QueryDataRequestFromJSON(R"({
    "pluginContext": {"orgId": 99},
    "HEADERS": {"http_X-Trace": "t1"},
    "Format": 1,
    "queries": [{
      "refId": "A", "queryType": "table", "maxDataPoints": 500, "interval": 60000000000,
      "timeRange": {"from": "2026-01-02T03:04:05Z", "TO": "2026-01-02T04:04:05.5Z"},
      "json": {"measures": ["orders.count"], "limit": null},
      "unknown": true
    }, null]
  })");
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->PluginContext.OrgID, 0) << "the call's plugin context replaces the object's";
  EXPECT_EQ(req->Headers.at("http_X-Trace"), "t1");
  EXPECT_EQ(req->Format, DataFrameFormat::kJSON);
  ASSERT_EQ(req->Queries.size(), 2u);
  const DataQuery& q = req->Queries[0];
  EXPECT_EQ(q.RefID, "A");
  EXPECT_EQ(q.QueryType, "table");
  EXPECT_EQ(q.MaxDataPoints, 500);
  // The interval in this JSON is in nanoseconds: 60000000000 ns is 60 s. The protocol message
  // differs, its interval is in milliseconds.
  EXPECT_EQ(q.Interval, std::chrono::seconds(60));
  // From 03:04:05 to 04:04:05.5 is one hour and half a second, 3600 * 1000 + 500 = 3600500 ms, so
  // fractions of a second survive.
  EXPECT_EQ(q.TimeRange.Duration(), std::chrono::milliseconds(3600500));
  // The query body is kept as JSON text with its spaces removed. Its keys stay in source order,
  // since sorting would put "limit" first, and the explicit null is kept.
  EXPECT_EQ(q.JSON, R"({"measures":["orders.count"],"limit":null})");
  EXPECT_EQ(req->Queries[1].RefID, "") << "a null query is an empty one";

  // In order: a fraction where an integer is needed, a time that does not parse, a number as a
  // header value, a list at the top level, and a format given as text instead of its number.
  for (const char* bad : {R"({"queries":[{"maxDataPoints":1.5}]})",
                          R"({"queries":[{"timeRange":{"from":"yesterday"}}]})",
                          R"({"headers":{"a":1}})", R"([])", R"({"format":"json"})"}) {
    EXPECT_FALSE(QueryDataRequestFromJSON(bad).ok()) << bad;
  }
}

// The three adapters share the same two fakes, so the call counts checked here cover all steps up
// to that point.
TEST(ConversionAdapterTest, HandlerErrorsAndMissingPiecesGiveClearErrors) {
  auto conversion = std::make_shared<FakeConversion>();
  auto queries = std::make_shared<FakeQueryConversion>();

  // The first failing query conversion ends the call with its error.
  ConversionAdapter both(conversion, queries);
  auto failed = both.ConvertObjects(
      base::Context(), ConversionOf({{R"({"queries":[{"refId":"bad"},{"refId":"B"}]})", kJSON}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "cannot convert query bad");

  // Without target_version the request is refused before any handler runs.
  auto req = ConversionOf({{"{}", kJSON}});
  // The object "{}" would pass as a query request, so the missing target version is the only thing
  // left that can cause a refusal.
  req.clear_target_version();
  auto no_target = both.ConvertObjects(base::Context(), req);
  ASSERT_FALSE(no_target.ok());
  EXPECT_EQ(ToGrpcStatus(no_target.error()).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(ToGrpcStatus(no_target.error()).error_message(),
            "conversion request has no target_version");
  // Still zero after two calls: the first ended in the query conversion, the second was refused
  // before either handler.
  EXPECT_EQ(conversion->calls, 0);

  // Only a query-conversion handler: objects it cannot take have nowhere to go.
  ConversionAdapter only_queries(nullptr, queries);
  auto nowhere =
      only_queries.ConvertObjects(base::Context(), ConversionOf({{"a: 1", "application/yaml"}}));
  ASSERT_FALSE(nowhere.ok());
  grpc::Status status = ToGrpcStatus(nowhere.error());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(),
            "no conversion handler for objects that are not query requests: unsupported content "
            "type application/yaml");
  // An empty JSON object is a valid query request with no queries, so this adapter can take it.
  EXPECT_TRUE(only_queries.ConvertObjects(base::Context(), ConversionOf({{"{}", kJSON}})).ok());

  // Only a conversion handler: everything goes to it, query requests included.
  ConversionAdapter only_objects(conversion, nullptr);
  auto plain = only_objects.ConvertObjects(base::Context(), ConversionOf({{"{}", kJSON}}));
  ASSERT_TRUE(plain.ok());
  // The same "{}" now goes to the object conversion, and this is the first time in the test that
  // the handler is called.
  EXPECT_EQ(conversion->calls, 1);
}

TEST(ConversionAdapterTest, JSONFormsUseTheirKeysAndLeaveOutEmptyValues) {
  // False counts as empty, so a refusal with no result and no warnings has no key at all.
  EXPECT_EQ(MarshalJSON(ValidationResponse{}), "{}");
  EXPECT_EQ(MarshalJSON(ValidationResponse{true, StatusResult{"Failure", "m", "r", 3}, {"w"}}),
            R"({"allowed":true,"result":{"status":"Failure","message":"m","reason":"r","code":3},)"
            R"("warnings":["w"]})");
  // Bytes are written as base64: the three bytes of "hi!" become "aGkh", with no padding.
  EXPECT_EQ(MarshalJSON(MutationResponse{false, std::nullopt, {}, "hi!"}),
            R"({"object_bytes":"aGkh"})");
  EXPECT_EQ(MarshalJSON(ConversionResponse{}), "{}");
  // A result that is present but empty is written as {}, while an unset one disappears. Raw
  // objects appear as {} even when they hold data, so the output shows their number but not their
  // content.
  EXPECT_EQ(MarshalJSON(ConversionResponse{"u", StatusResult{}, {RawObject{"x", kJSON}, {}}}),
            R"({"uid":"u","result":{},"objects":[{},{}]})");

  auto admission = AdmissionRequestFromProto([] {
    pluginv2::AdmissionRequest r;
    *r.mutable_plugincontext() = ProtoContext();
    // The operation is written as its number, here 1, and not as its text form.
    r.set_operation(pluginv2::AdmissionRequest::UPDATE);
    r.mutable_kind()->set_kind("Dashboard");
    // Two bytes need padding in base64, which gives "YWI=".
    r.set_object_bytes("ab");
    return r;
  }());
  ASSERT_TRUE(admission.ok());
  std::string json = MarshalJSON(*admission);
  EXPECT_EQ(json,
            R"({"pluginContext":{"orgId":4,"pluginId":"orvane-cube-datasource"},"operation":1,)"
            R"("kind":{"kind":"Dashboard"},"object_bytes":"YWI="})");
  // The context contributes just its org and plugin id; the data source settings, which hold the
  // secret, are not written.
  EXPECT_THAT(json, ::testing::Not(HasSubstr("s3cret")));

  auto conversion = ConversionRequestFromProto(ConversionOf({{"x", kJSON}}));
  ASSERT_TRUE(conversion.ok());
  json = MarshalJSON(*conversion);
  EXPECT_EQ(json,
            R"({"pluginContext":{"orgId":4,"pluginId":"orvane-cube-datasource"},)"
            R"("uid":"conversion-7","target_version":{"group":"query.orvane.app","version":"v2"},)"
            R"("objects":[{}]})");
  EXPECT_THAT(json, ::testing::Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace backend
