#include "build/buildinfo/buildinfo.h"

#include <cmath>

#include "base/format.h"
#include "base/json_value.h"
#include "base/json_writer.h"

#ifndef OV_BUILD_INFO_JSON
#define OV_BUILD_INFO_JSON ""
#endif

namespace build::buildinfo {

base::Result<Info> InfoFromJSON(std::string_view embedded) {
  if (embedded.empty()) return base::NewError("build info was not set when this was compiled");
  auto doc = base::json::Parse(embedded);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) {
    return base::Errorf("build info: a JSON %s, not an object", base::json::TypeName(*doc));
  }
  Info info;
  if (const auto* t = doc->Find("time"); t && !t->is_null()) {
    if (!t->is_number() || std::trunc(t->as_number()) != t->as_number()) {
      return base::NewError("build info: \"time\" is not an integer");
    }
    info.Time = static_cast<int64_t>(t->as_number());
  }
  auto text = [&](const char* key, std::string& out) -> base::Error {
    const auto* v = doc->Find(key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return base::Errorf("build info: %q is not a string", key);
    out = v->as_string();
    return {};
  };
  if (auto err = text("pluginID", info.PluginID)) return err;
  if (auto err = text("version", info.Version)) return err;
  return info;
}

base::Result<Info> GetInfo() { return InfoFromJSON(OV_BUILD_INFO_JSON); }

base::Result<std::string> Marshal(const Info& info) {
  base::JsonWriter w;
  w.BeginObject();
  if (info.Time != 0) w.Key("time").Int(info.Time);
  if (!info.PluginID.empty()) w.Key("pluginID").String(info.PluginID);
  if (!info.Version.empty()) w.Key("version").String(info.Version);
  w.EndObject();
  if (w.error()) return w.error();
  return w.Take();
}

}  // namespace build::buildinfo
