/*
 * Builds the settings from two sources: three known keys of the JSON document, then the URL and
 * secrets that the instance settings hold outside it. Other keys are ignored, a null document
 * leaves the JSON fields at their defaults, and the first value that cannot be decoded ends the
 * load.
 */
#include "pkg/models/settings.h"

#include <simdjson.h>

#include "base/format.h"
#include "base/json_dom.h"

namespace pkg::models {

base::Result<PluginSettings> LoadPluginSettings(const backend::DataSourceInstanceSettings& s) {
  auto fail = [](const base::Error& cause) {
    return base::Errorf("could not unmarshal PluginSettings json: %w", cause);
  };
  PluginSettings settings;
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The last argument lets simdjson copy the text into a padded buffer, as it reads beyond the end
  // of its input.
  if (auto err = parser.parse(s.JSONData.data(), s.JSONData.size(), true).get(root)) {
    return fail(base::NewError(std::string("invalid JSON: ") + simdjson::error_message(err)));
  }
  if (root.is_object()) {
    simdjson::dom::object members = root.get_object().value_unsafe();
    for (auto [key, value] : members) {
      base::Error err;
      if (key == "deploymentType") {
        err = base::json::ReadText(key, value, settings.DeploymentType);
      } else if (key == "exploreSqlDatasourceUid") {
        err = base::json::ReadText(key, value, settings.ExploreSqlDatasourceUid);
      } else if (key == "networkErrorRetries") {
        err = base::json::ReadOptionalInt(key, value, settings.NetworkErrorRetries);
      }
      if (err) return fail(err);
    }
  } else if (!root.is_null()) {
    return fail(base::NewError(
        base::Format("cannot decode %s into PluginSettings", base::json::KindName(root.type()))));
  }
  settings.URL = s.URL;
  // An absent secret is no error; its field stays empty.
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
