#include "pkg/models/settings.h"

#include <simdjson.h>

#include "base/format.h"

namespace pkg::models {

namespace {

std::string_view KindName(simdjson::dom::element_type t) {
  switch (t) {
    case simdjson::dom::element_type::ARRAY:
      return "array";
    case simdjson::dom::element_type::OBJECT:
      return "object";
    case simdjson::dom::element_type::INT64:
    case simdjson::dom::element_type::UINT64:
    case simdjson::dom::element_type::DOUBLE:
      return "number";
    case simdjson::dom::element_type::STRING:
      return "string";
    case simdjson::dom::element_type::BOOL:
      return "bool";
    case simdjson::dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

base::Error WrongKind(std::string_view key, simdjson::dom::element e, std::string_view want) {
  return base::NewError(
      base::Format("cannot decode %s into field %q of type %s", KindName(e.type()), key, want));
}

// A text member: a string, or null for empty text.
base::Error ReadText(std::string_view key, simdjson::dom::element e, std::string& out) {
  if (e.is_null()) return {};
  std::string_view s;
  if (e.get_string().get(s)) return WrongKind(key, e, "string");
  out = std::string(s);
  return {};
}

}  // namespace

base::Result<PluginSettings> LoadPluginSettings(const backend::DataSourceInstanceSettings& s) {
  auto fail = [](const base::Error& cause) {
    return base::Errorf("could not unmarshal PluginSettings json: %w", cause);
  };
  PluginSettings settings;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(s.JSONData.data(), s.JSONData.size(), true).get(root)) {
    return fail(base::NewError(std::string("invalid JSON: ") + simdjson::error_message(err)));
  }
  if (root.is_object()) {
    simdjson::dom::object members = root.get_object().value_unsafe();
    for (auto [key, value] : members) {
      base::Error err;
      if (key == "deploymentType") {
        err = ReadText(key, value, settings.DeploymentType);
      } else if (key == "exploreSqlDatasourceUid") {
        err = ReadText(key, value, settings.ExploreSqlDatasourceUid);
      } else if (key == "networkErrorRetries") {
        if (value.is_null()) {
          settings.NetworkErrorRetries.reset();
        } else if (value.is_int64()) {
          settings.NetworkErrorRetries = value.get_int64().value_unsafe();
        } else if (value.is_number()) {
          err = base::NewError(base::Format("cannot decode number %s into field %q of type integer",
                                            simdjson::minify(value), key));
        } else {
          err = WrongKind(key, value, "integer");
        }
      }
      if (err) return fail(err);
    }
  } else if (!root.is_null()) {
    return fail(base::NewError(
        base::Format("cannot decode %s into PluginSettings", KindName(root.type()))));
  }
  settings.URL = s.URL;
  if (auto it = s.DecryptedSecureJSONData.find("apiKey"); it != s.DecryptedSecureJSONData.end()) {
    settings.Secrets.ApiKey = it->second;
  }
  if (auto it = s.DecryptedSecureJSONData.find("apiSecret");
      it != s.DecryptedSecureJSONData.end()) {
    settings.Secrets.ApiSecret = it->second;
  }
  return settings;
}

}  // namespace pkg::models
