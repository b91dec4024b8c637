/*
 * Checks a data source by sending Cube's meta request with the configured address and credentials
 * and turning the outcome into a message. Every failure becomes a kError result, so the host
 * always has a text to show. The steps run from address to sending to status code to body, and the
 * first that fails decides the message.
 */
#include "base/format.h"
#include "pkg/plugin/credentials.h"
#include "pkg/plugin/cube_meta.h"
#include "pkg/plugin/cubeclient.h"
#include "pkg/plugin/datasource.h"

namespace pkg::plugin {

namespace {

// "ℹ️" is U+2139 with the emoji variation selector U+FE0F; "—" is the em dash U+2014.
constexpr char kReviewHint[] =
    ". \xE2\x84\xB9\xEF\xB8\x8F Visit the Data Model tab to review or update your data model";
// Used only when the model is known to be empty; an undecodable answer gets kReviewHint.
constexpr char kEmptyHint[] =
    ". \xE2\x84\xB9\xEF\xB8\x8F No data model found yet \xE2\x80\x94 visit the Data Model tab to "
    "get started";

backend::CheckHealthResult Result(backend::HealthStatus status, std::string message) {
  backend::CheckHealthResult r;
  r.Status = status;
  r.Message = std::move(message);
  return r;
}

}  // namespace

base::Result<backend::CheckHealthResult> Datasource::CheckHealth(
    const base::Context& ctx, const backend::CheckHealthRequest& req) {
  using backend::HealthStatus;
  auto api = cube_.buildAPIURL("meta", req.PluginContext);
  if (!api.ok()) return Result(HealthStatus::kError, api.error().Message());
  auto answer = cube_.Send(ctx, CubeRequest{.url = api->URL.String(), .json_content_type = false},
                           api->Config);
  if (!answer.ok()) {
    const auto* failed = base::As<cubeRequestError>(answer.error());
    // Errors that name no step are shown as they are.
    if (failed == nullptr) return Result(HealthStatus::kError, answer.error().Message());
    switch (failed->step) {
      case cubeRequestError::Step::kCreate:
        return Result(HealthStatus::kError,
                      base::Format("Failed to create request: %v", failed->cause));
      // Shown without a prefix, since the cause already reads as a full message, such as "API key
      // is required for Cube Cloud deployments".
      case cubeRequestError::Step::kAuthorise:
        return Result(HealthStatus::kError, failed->cause.Message());
      case cubeRequestError::Step::kSend:
        break;
    }
    return Result(HealthStatus::kError,
                  base::Format("Failed to connect to Cube API: %v", failed->cause));
  }
  const std::string& type = api->Config.DeploymentType;
  // Must come before the general status check, which would otherwise report these two as plain
  // statuses.
  if (answer->status_code == 401 || answer->status_code == 403) {
    return Result(
        HealthStatus::kError,
        base::Format("Authentication failed: Invalid credentials for %s deployment", type));
  }
  if (answer->status_code != 200) {
    return Result(HealthStatus::kError, base::Format("Cube API returned status %d: %s",
                                                     answer->status_code, answer->body));
  }
  std::string message = "Successfully connected to Cube API";
  if (type != kDeploymentSelfHostedDev) message += " and verified authentication";
  auto meta = DecodeCubeMetaResponse(answer->body);
  // The && binds tighter than the ?:, so Cubes is read only after a successful decode.
  message += meta.ok() && meta->Cubes.empty() ? kEmptyHint : kReviewHint;
  return Result(HealthStatus::kOk, std::move(message));
}

}  // namespace pkg::plugin
