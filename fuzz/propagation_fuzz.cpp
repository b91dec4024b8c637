// Trace propagation from the host's headers: W3C Trace Context, W3C Baggage and Jaeger headers
// read into the context and written back out, and the remote sampler's strategy answer.
//
// Input: "name: value" header lines; the whole input is also read as a strategy answer.
#include "backend/tracing/baggage.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/span.h"
#include "fuzz/fuzz_support.h"
#include "internal/tracerprovider/remote_sampler.h"

namespace tr = backend::tracing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  std::map<std::string, std::string> headers;
  for (std::string_view rest = input; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers[name] = std::string(value);
  }
  static const auto propagator = tr::CompositePropagator(
      {tr::TraceContextPropagator(), tr::BaggagePropagator(), tr::JaegerPropagator()});
  tr::MapCarrier in(headers);
  const base::Context ctx = propagator->Extract(base::Context::Background(), in);
  const tr::SpanContext& span = tr::SpanContextFromContext(ctx);
  const tr::Baggage& baggage = tr::BaggageFromContext(ctx);

  // What we read, we write so that it reads back the same.
  tr::MapCarrier out;
  propagator->Inject(ctx, out);
  const base::Context back = propagator->Extract(base::Context::Background(), out);
  fuzz::Check(tr::SpanContextFromContext(back).IsValid() == span.IsValid(),
              "a span context written reads back");
  if (span.IsValid()) {
    const tr::SpanContext& again = tr::SpanContextFromContext(back);
    fuzz::Check(again.trace_id == span.trace_id && again.span_id == span.span_id &&
                    again.IsSampled() == span.IsSampled(),
                "a span context written reads back the same");
  }
  auto parsed = tr::Baggage::Parse(baggage.String());
  fuzz::Check(parsed.has_value(), "the baggage header we write reads");
  fuzz::Check(parsed->String() == baggage.String(), "baggage text is stable");
  // Jaeger's baggage headers lose the case of their keys on the way (header names ignore case),
  // so the members read back are the ones written, perhaps with lower-case twins; of members
  // whose keys differ only in case, the Jaeger header of one overwrites the others.
  auto lower = [](std::string_view key) {
    std::string out(key);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  for (const tr::BaggageMember& m : baggage.members()) {
    int same = 0;
    for (const tr::BaggageMember& other : baggage.members())
      same += lower(other.key) == lower(m.key);
    // Members beyond the header's limits are not written.
    if (same > 1 || parsed->Get(m.key) == nullptr) continue;
    const tr::BaggageMember* read = tr::BaggageFromContext(back).Get(m.key);
    if ((read == nullptr || read->value != m.value) && std::getenv("FUZZ_VERBOSE")) {
      std::fprintf(stderr, "member [%s]=[%s] read back as [%s]\nwritten:\n", m.key.c_str(),
                   m.value.c_str(), read ? read->value.c_str() : "(none)");
      for (const auto& [k, v] : out.entries())
        std::fprintf(stderr, "  %s: %s\n", k.c_str(), v.c_str());
    }
    fuzz::Check(read != nullptr && read->value == m.value, "baggage written reads back");
  }

  (void)internal::tracerprovider::SamplerFromStrategy(input);
  return 0;
}
