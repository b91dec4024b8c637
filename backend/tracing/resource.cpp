/*
 * Builds the set of attributes that describes this process by layering sources from weakest to
 * strongest. Detected values go in first, then those from the environment variables, then the
 * configured ones; a later value for a key replaces the earlier one in place, so the order of the
 * calls is the precedence. The environment is read through a function passed in, which lets a
 * caller supply its own variables.
 */
#include "backend/tracing/resource.h"

#include <unistd.h>

#include <cstdlib>

#include "backend/tracing/baggage.h"
#include "backend/tracing/span_context.h"

namespace backend::tracing {

namespace {

// Keeps keys unique by a linear search. A replaced value stays at the position where its key first
// appeared.
void Put(Attributes& attrs, Attribute a) {
  for (auto& existing : attrs) {
    if (existing.key == a.key) {
      existing.value = std::move(a.value);
      return;
    }
  }
  attrs.push_back(std::move(a));
}

std::string ExecutableName() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  // readlink writes no terminating NUL, so the view below is built from the returned length. On
  // failure the name is empty and the service name ends at the colon.
  if (n <= 0) return "";
  std::string_view p(path, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string RuntimeDescription() {
  std::string out = "C++ " + std::to_string(__cplusplus);
#if defined(__VERSION__)
  out += " (compiler " __VERSION__ ")";
#endif
#if defined(__x86_64__)
  return out + " linux/amd64";
#elif defined(__aarch64__)
  return out + " linux/arm64";
#else
  return out + " linux";
#endif
}

}  // namespace

GetEnvFn ProcessEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a NUL-terminated string, which a string_view does not guarantee, hence the
    // copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

Attributes ParseResourceAttributes(std::string_view text) {
  Attributes out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view member = text.substr(0, comma);
    size_t eq = member.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = TrimOWS(member.substr(0, eq));
      // Decoding comes after splitting, so an encoded comma or equals sign stays part of the
      // value: "team=a%2Cb" gives "a,b".
      if (!key.empty()) Put(out, {std::string(key), PercentDecode(TrimOWS(member.substr(eq + 1)))});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

Resource BuildResource(const Attributes& configured, const GetEnvFn& getenv) {
  Resource r;
  Put(r.attributes, {"service.name", "unknown_service:" + ExecutableName()});
  Put(r.attributes, {"telemetry.sdk.language", "cpp"});
  Put(r.attributes, {"telemetry.sdk.name", "opentelemetry"});
  Put(r.attributes, {"telemetry.sdk.version", "1.0.0"});
  Put(r.attributes, {"process.runtime.description", RuntimeDescription()});
  if (auto attrs = getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    for (auto& a : ParseResourceAttributes(*attrs)) Put(r.attributes, std::move(a));
  }
  // An empty variable counts as unset, so it cannot erase a name that came from the attribute
  // list.
  if (auto name = getenv("OTEL_SERVICE_NAME"); name && !name->empty()) {
    Put(r.attributes, {"service.name", *name});
  }
  for (const auto& a : configured) Put(r.attributes, a);
  return r;
}

}  // namespace backend::tracing
