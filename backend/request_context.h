// The values the chain's entry puts into every call's context: the endpoint, the plugin context,
// the user and the user agent (the host configuration is config's), and the tenant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/common.h"
#include "base/context.h"

namespace backend {

// Endpoint names, one per operation.
inline constexpr std::string_view kEndpointQueryData = "queryData";
inline constexpr std::string_view kEndpointQueryChunkedData = "queryChunkedData";
inline constexpr std::string_view kEndpointCallResource = "callResource";
inline constexpr std::string_view kEndpointCollectMetrics = "collectMetrics";
inline constexpr std::string_view kEndpointCheckHealth = "checkHealth";
inline constexpr std::string_view kEndpointSubscribeStream = "subscribeStream";
inline constexpr std::string_view kEndpointPublishStream = "publishStream";
inline constexpr std::string_view kEndpointRunStream = "runStream";
inline constexpr std::string_view kEndpointValidateAdmission = "validateAdmission";
inline constexpr std::string_view kEndpointMutateAdmission = "mutateAdmission";
inline constexpr std::string_view kEndpointConvertObjects = "convertObjects";

base::Context WithEndpoint(const base::Context& ctx, std::string_view endpoint);
// Empty text when none was set.
std::string_view EndpointFromContext(const base::Context& ctx);

base::Context WithPluginContext(const base::Context& ctx, PluginContext pctx);
// An empty plugin context when none was set.
PluginContext PluginConfigFromContext(const base::Context& ctx);
// The stored plugin context without a copy, or null.
const PluginContext* PluginContextFromContext(const base::Context& ctx);

base::Context WithUser(const base::Context& ctx, std::optional<User> user);
// Null when the request had no user.
const User* UserFromContext(const base::Context& ctx);

base::Context WithUserAgent(const base::Context& ctx, std::optional<useragent::UserAgent> ua);
// Null when the request had no (valid) user agent.
const useragent::UserAgent* UserAgentFromContext(const base::Context& ctx);

base::Context WithTenantID(const base::Context& ctx, std::string tenant_id);
// Empty text when the call carries no tenant.
std::string_view TenantIDFromContext(const base::Context& ctx);

}  // namespace backend
