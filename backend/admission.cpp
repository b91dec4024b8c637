/*
 * Builds the JSON text of admission requests and answers. Each MarshalJSON overload makes its own
 * writer, opens the outer object, lets the helpers add members to it, and takes the finished text.
 * The WriteJSON overloads write a nested object into a writer the caller already holds, so the
 * caller must have written the key first. Emptiness is decided member by member, mostly in
 * TextMember and BytesMember, so a nested object can itself come out as {}.
 */
#include "backend/admission.h"

#include "base/base64.h"

namespace backend {

std::string AdmissionRequestOperationText(AdmissionRequestOperation op) {
  switch (op) {
    case AdmissionRequestOperation::kCreate:
      return "CREATE";
    case AdmissionRequestOperation::kUpdate:
      return "UPDATE";
    case AdmissionRequestOperation::kDelete:
      return "DELETE";
  }
  // The enum has a fixed int32_t base, so a number cast from outside can hold something other than
  // the three enumerators: 7 gives "7".
  return std::to_string(static_cast<int32_t>(op));
}

namespace {

void TextMember(base::JsonWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(value);
}

// Emptiness is tested on the raw bytes, before encoding; "abc" is written as "YWJj".
void BytesMember(base::JsonWriter& w, std::string_view key, std::string_view value) {
  if (!value.empty()) w.Key(key).String(base::Base64Encode(value));
}

// Validation and mutation answers share their first three members.
template <class Response>
void WriteAdmissionResponseMembers(base::JsonWriter& w, const Response& resp) {
  // A refusal is shown by the absence of the key: a validation answer with Allowed false, no
  // result and no warnings is just {}.
  if (resp.Allowed) w.Key("allowed").Bool(true);
  // Presence counts here, not content: a result whose members are all empty still gives
  // "result":{}.
  if (resp.Result) {
    w.Key("result");
    WriteJSON(w, *resp.Result);
  }
  if (!resp.Warnings.empty()) {
    w.Key("warnings").BeginArray();
    for (const auto& warning : resp.Warnings) w.String(warning);
    w.EndArray();
  }
}

// Every member is a text: {"<key>":"<value>",...} without the empty ones.
void WriteTextObject(base::JsonWriter& w,
                     std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  w.BeginObject();
  for (const auto& [key, value] : members) TextMember(w, key, value);
  w.EndObject();
}

}  // namespace

void WriteJSON(base::JsonWriter& w, const GroupVersion& v) {
  WriteTextObject(w, {{"group", v.Group}, {"version", v.Version}});
}

void WriteJSON(base::JsonWriter& w, const GroupVersionKind& v) {
  WriteTextObject(w, {{"group", v.Group}, {"version", v.Version}, {"kind", v.Kind}});
}

void WriteJSON(base::JsonWriter& w, const StatusResult& v) {
  w.BeginObject();
  TextMember(w, "status", v.Status);
  TextMember(w, "message", v.Message);
  TextMember(w, "reason", v.Reason);
  if (v.Code != 0) w.Key("code").Int(v.Code);
  w.EndObject();
}

void WritePluginContextIdentityJSON(base::JsonWriter& w, const PluginContext& pctx) {
  w.BeginObject();
  if (pctx.OrgID != 0) w.Key("orgId").Int(pctx.OrgID);
  TextMember(w, "pluginId", pctx.PluginID);
  TextMember(w, "pluginVersion", pctx.PluginVersion);
  TextMember(w, "apiVersion", pctx.APIVersion);
  TextMember(w, "namespace", pctx.Namespace);
  w.EndObject();
}

std::string MarshalJSON(const AdmissionRequest& req) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("pluginContext");
  WritePluginContextIdentityJSON(w, req.PluginContext);
  // CREATE is the zero value, left out like every other empty member.
  if (req.Operation != AdmissionRequestOperation::kCreate) {
    // Written as a number, not as the operation's text: an update gives "operation":1.
    w.Key("operation").Int(static_cast<int32_t>(req.Operation));
  }
  // Written even when group, version and kind are all empty, as "kind":{}.
  w.Key("kind");
  WriteJSON(w, req.Kind);
  BytesMember(w, "object_bytes", req.ObjectBytes);
  BytesMember(w, "old_object_bytes", req.OldObjectBytes);
  w.EndObject();
  return w.Take();
}

std::string MarshalJSON(const ValidationResponse& resp) {
  base::JsonWriter w;
  w.BeginObject();
  WriteAdmissionResponseMembers(w, resp);
  w.EndObject();
  return w.Take();
}

std::string MarshalJSON(const MutationResponse& resp) {
  base::JsonWriter w;
  w.BeginObject();
  WriteAdmissionResponseMembers(w, resp);
  BytesMember(w, "object_bytes", resp.ObjectBytes);
  w.EndObject();
  return w.Take();
}

}  // namespace backend
