/*
 * Answers admission, object conversion and query conversion from the request alone; no handler
 * keeps state, so calls may come in any order. Both admission methods rest on one JSON object
 * check but report a bad object differently: validation as a refusal in a normal answer, mutation
 * as an error.
 */
#include "backend/testplugin/stateless_handlers.h"

#include "base/format.h"
#include "base/json_value.h"

namespace testplugin {

namespace {

bool IsJSONObject(const std::string& bytes) {
  auto doc = base::json::Parse(bytes);
  return doc.ok() && doc->is_object();
}

}  // namespace

base::Result<backend::ValidationResponse> Admission::ValidateAdmission(
    const base::Context&, const backend::AdmissionRequest& req) {
  backend::ValidationResponse resp;
  resp.Allowed = IsJSONObject(req.ObjectBytes);
  if (!resp.Allowed) {
    resp.Result =
        backend::StatusResult{"Failure", "object is not a JSON object", "BadRequest", 400};
  }
  return resp;
}

base::Result<backend::MutationResponse> Admission::MutateAdmission(
    const base::Context&, const backend::AdmissionRequest& req) {
  if (!IsJSONObject(req.ObjectBytes)) return base::NewError("cannot mutate a non-object");
  backend::MutationResponse resp;
  resp.Allowed = true;
  resp.Warnings.push_back(AdmissionRequestOperationText(req.Operation) + " of " + req.Kind.Kind);
  // The bytes are pasted in unescaped, which gives valid JSON only because the check above has
  // passed.
  resp.ObjectBytes = R"({"mutated":)" + req.ObjectBytes + "}";
  return resp;
}

base::Result<backend::ConversionResponse> Conversion::ConvertObjects(
    const base::Context&, const backend::ConversionRequest& req) {
  backend::ConversionResponse resp;
  resp.UID = req.UID;
  resp.Result = backend::StatusResult{"Success", "", "", 200};
  std::string target = req.TargetVersion.Group + "/" + req.TargetVersion.Version;
  auto converted = base::json::Marshal(base::json::Object{{"converted", target}});
  // The objects' contents are not read, only counted; a request without objects still gets a
  // Success answer.
  for (size_t i = 0; i < req.Objects.size(); ++i) {
    resp.Objects.push_back(backend::RawObject{*converted, "application/json"});
  }
  return resp;
}

base::Result<backend::QueryConversionResponse> QueryConversion::ConvertQueryDataRequest(
    const base::Context&, const backend::QueryDataRequest& req) {
  backend::QueryConversionResponse resp;
  for (const auto& q : req.Queries) {
    // Empty text is not valid JSON, so it is replaced by null. One unparsable query fails the
    // whole request and drops those already converted.
    auto model = base::json::Parse(q.JSON.empty() ? "null" : q.JSON);
    if (!model.ok()) return base::Errorf("query %s: %w", q.RefID, model.error());
    resp.Queries.push_back(base::json::Object{
        {"refId", q.RefID}, {"orgId", req.PluginContext.OrgID}, {"model", *model}});
  }
  return resp;
}

}  // namespace testplugin
