/*
 * Turns the configured or overriding address into the full address of one REST operation. Settings
 * are loaded first, then the base text is trimmed, parsed and checked, and the fixed path and the
 * endpoint are appended. Parsing only judges the text: the result is the trimmed original minus
 * its trailing slashes, so a path prefix and the case of the letters survive.
 */
#include "pkg/plugin/api_url.h"

#include "backend/httpclient/url.h"
#include "base/format.h"
#include "base/strings.h"

namespace pkg::plugin {

namespace {

constexpr char kMissingScheme[] =
    "invalid Cube API URL format: missing protocol scheme (http:// or https://)";

}  // namespace

base::Result<std::string> baseAPIURL(const models::PluginSettings& settings,
                                     std::string_view BaseURL) {
  // A BaseURL of blanks still counts as given: it wins over settings.URL, trims to nothing and
  // ends in the "required" error.
  std::string raw(base::TrimSpace(BaseURL.empty() ? settings.URL : BaseURL));
  if (raw.empty()) return base::NewError("Cube API URL is required");
  auto parsed = backend::httpclient::ParseURL(raw);
  if (!parsed.ok()) return base::Errorf("invalid Cube API URL format: %w", parsed.error());
  const std::string& scheme = parsed->scheme;  // already lower case
  if (scheme == "http" || scheme == "https") {
    if (parsed->host.empty()) return base::NewError("invalid Cube API URL format: missing host");
    while (!raw.empty() && raw.back() == '/') raw.pop_back();
    return raw;
  }
  if (scheme.empty()) return base::NewError(kMissingScheme);
  // host:port parses with the host name as its scheme; only a text with "://" names a scheme.
  if (raw.find("://") != std::string::npos) {
    return base::NewError(base::Format(
        "invalid Cube API URL format: invalid protocol scheme %q (must be http:// or https://)",
        scheme));
  }
  return base::NewError(kMissingScheme);
}

base::Result<APIRequestContext> buildAPIURL(std::string_view endpoint,
                                            const backend::PluginContext& plugin_context,
                                            std::string_view BaseURL) {
  // Gives a request without settings something to refer to, so that it fails in the loader instead
  // of dereferencing an empty optional.
  static const backend::DataSourceInstanceSettings kNoSettings;
  const auto& instance = plugin_context.DataSourceInstanceSettings
                             ? *plugin_context.DataSourceInstanceSettings
                             : kNoSettings;
  auto settings = models::LoadPluginSettings(instance);
  if (!settings.ok()) return base::Errorf("failed to load plugin settings: %w", settings.error());
  auto base_url = baseAPIURL(*settings, BaseURL);
  if (!base_url.ok()) return base_url.error();
  APIRequestContext out;
  out.URL.url = *base_url + "/cubejs-api/v1/" + std::string(endpoint);
  out.Config = std::move(settings).value();
  return out;
}

}  // namespace pkg::plugin
