/*
 * Checks how the resource is layered from detected, environment and configured attributes. The
 * environment is a map wrapped in a function, so the tests neither read nor change the variables
 * of the real process.
 */
#include "backend/tracing/resource.h"

#include <gtest/gtest.h>

#include <map>

#include "backend/tracing/memory_exporter_for_test.h"

namespace backend::tracing {
namespace {

// The lambda holds its own copy of the map, so it stays valid after this function returns.
GetEnvFn Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Works for string attributes only: std::get throws if the value has another type.
std::string Text(const Resource& r, std::string_view key) {
  const AttributeValue* v = FindAttribute(r.attributes, key);
  return v ? std::get<std::string>(*v) : "<absent>";
}

TEST(ResourceTest, ConfiguredOverVariablesOverDetected) {
  // service.name has three sources and service.version two, and the configured value wins both
  // times. "bad" has no "=" and is skipped, and the spaces around "team" are trimmed.
  Resource r =
      BuildResource({{"service.name", "plugin"}, {"service.version", "1.2"}},
                    Env({{"OTEL_RESOURCE_ATTRIBUTES",
                          "deployment.environment=prod, team = a%2Cb ,service.version=9,bad"},
                         {"OTEL_SERVICE_NAME", "from-env"}}));
  EXPECT_EQ(Text(r, "service.name"), "plugin");
  EXPECT_EQ(Text(r, "service.version"), "1.2");
  EXPECT_EQ(Text(r, "deployment.environment"), "prod");
  EXPECT_EQ(Text(r, "team"), "a,b");
  EXPECT_EQ(Text(r, "telemetry.sdk.name"), "opentelemetry");
  EXPECT_EQ(Text(r, "telemetry.sdk.language"), "cpp");
  EXPECT_NE(Text(r, "process.runtime.description"), "<absent>");
  EXPECT_EQ(Text(r, "bad"), "<absent>");

  Resource env_only = BuildResource({}, Env({{"OTEL_SERVICE_NAME", "from-env"}}));
  EXPECT_EQ(Text(env_only, "service.name"), "from-env");
  EXPECT_TRUE(Text(BuildResource({}, Env({})), "service.name").starts_with("unknown_service:"));
}

}  // namespace
}  // namespace backend::tracing
