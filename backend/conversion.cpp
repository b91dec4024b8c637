/*
 * Writes conversion requests and answers as JSON, sharing the nested forms of the admission types
 * and one helper for the object list.
 */
#include "backend/conversion.h"

namespace backend {

namespace {

void WriteObjects(base::JsonWriter& w, const std::vector<RawObject>& objects) {
  if (objects.empty()) return;
  w.Key("objects").BeginArray();
  // Only the number of objects shows: two give "objects":[{},{}].
  for (size_t i = 0; i < objects.size(); ++i) w.BeginObject().EndObject();
  w.EndArray();
}

}  // namespace

std::string MarshalJSON(const ConversionRequest& req) {
  base::JsonWriter w;
  w.BeginObject();
  w.Key("pluginContext");
  WritePluginContextIdentityJSON(w, req.PluginContext);
  if (!req.UID.empty()) w.Key("uid").String(req.UID);
  // Unlike the UID, the target version is written even when empty, as "target_version":{}.
  w.Key("target_version");
  WriteJSON(w, req.TargetVersion);
  WriteObjects(w, req.Objects);
  w.EndObject();
  return w.Take();
}

std::string MarshalJSON(const ConversionResponse& resp) {
  base::JsonWriter w;
  w.BeginObject();
  if (!resp.UID.empty()) w.Key("uid").String(resp.UID);
  if (resp.Result) {
    w.Key("result");
    WriteJSON(w, *resp.Result);
  }
  WriteObjects(w, resp.Objects);
  w.EndObject();
  return w.Take();
}

}  // namespace backend
