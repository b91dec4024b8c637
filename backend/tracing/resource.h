// The resource attributes of this process's spans: what the standard detectors contribute
// (the telemetry SDK and the runtime), those of the OpenTelemetry resource variables
// "OTEL_RESOURCE_ATTRIBUTES" and "OTEL_SERVICE_NAME", and the configured ones, which win.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/tracing/span_data.h"

namespace backend::tracing {

// Reads one environment variable; nullopt when it is not set.
using GetEnvFn = std::function<std::optional<std::string>(std::string_view)>;
GetEnvFn ProcessEnvironment();

// "key=value,key2=value2" with percent-encoded values; members without "=" or with an empty
// key are skipped.
Attributes ParseResourceAttributes(std::string_view text);

// configured, over the variables, over the detected attributes; keys are unique.
Resource BuildResource(const Attributes& configured, const GetEnvFn& getenv);

}  // namespace backend::tracing
