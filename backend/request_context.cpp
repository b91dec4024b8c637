/*
 * Stores per-call values in a context and reads them back, with one typed key per value. Each With
 * function returns a derived context and leaves the one passed in as it was. The matching reader
 * turns a missing value into an empty or null result, so callers need no separate presence check.
 */
#include "backend/request_context.h"

namespace backend {

namespace {
const base::ContextKey<std::string_view> kEndpointKey;
const base::ContextKey<PluginContext> kPluginContextKey;
const base::ContextKey<std::optional<User>> kUserKey;
const base::ContextKey<std::optional<useragent::UserAgent>> kUserAgentKey;
const base::ContextKey<std::string> kTenantIDKey;
}  // namespace

base::Context WithEndpoint(const base::Context& ctx, std::string_view endpoint) {
  // Endpoints are the constants above, which live for the whole process.
  return ctx.WithValue(kEndpointKey, endpoint);
}

std::string_view EndpointFromContext(const base::Context& ctx) {
  const auto* e = ctx.Value(kEndpointKey);
  return e ? *e : std::string_view();
}

base::Context WithPluginContext(const base::Context& ctx, PluginContext pctx) {
  return ctx.WithValue(kPluginContextKey, std::move(pctx));
}

// Returns a copy that does not depend on the context's lifetime; PluginContextFromContext avoids
// the copy but points into the context.
PluginContext PluginConfigFromContext(const base::Context& ctx) {
  const auto* p = ctx.Value(kPluginContextKey);
  return p ? *p : PluginContext();
}

const PluginContext* PluginContextFromContext(const base::Context& ctx) {
  return ctx.Value(kPluginContextKey);
}

base::Context WithUser(const base::Context& ctx, std::optional<User> user) {
  return ctx.WithValue(kUserKey, std::move(user));
}

// Null covers two cases: the key was never set, or it was set to nullopt. The first star follows
// the pointer, the second opens the optional.
const User* UserFromContext(const base::Context& ctx) {
  const auto* u = ctx.Value(kUserKey);
  return (u && *u) ? &**u : nullptr;
}

base::Context WithUserAgent(const base::Context& ctx, std::optional<useragent::UserAgent> ua) {
  return ctx.WithValue(kUserAgentKey, std::move(ua));
}

const useragent::UserAgent* UserAgentFromContext(const base::Context& ctx) {
  const auto* u = ctx.Value(kUserAgentKey);
  return (u && *u) ? &**u : nullptr;
}

base::Context WithTenantID(const base::Context& ctx, std::string tenant_id) {
  return ctx.WithValue(kTenantIDKey, std::move(tenant_id));
}

// The view points into the string held by the context, so it must not be kept longer than that
// value lives.
std::string_view TenantIDFromContext(const base::Context& ctx) {
  const auto* t = ctx.Value(kTenantIDKey);
  return t ? std::string_view(*t) : std::string_view();
}

}  // namespace backend
