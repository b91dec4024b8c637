/*
 * Carries span context and baggage between a Context and string headers in three wire formats.
 * Inject reads the Context and sets carrier entries; Extract parses the entries and returns a
 * derived Context, or the given one when nothing usable is found. Malformed headers are skipped
 * without an error, so a bad caller cannot make a request fail here. Composite hands the context
 * returned by one propagator to the next, which is why their order matters on extraction.
 */
#include "backend/tracing/propagation.h"

#include "backend/tracing/baggage.h"
#include "backend/tracing/span.h"
#include "base/strings.h"

namespace backend::tracing {

namespace {

constexpr std::string_view kTraceParent = "traceparent";
constexpr std::string_view kTraceState = "tracestate";
constexpr std::string_view kBaggageHeader = "baggage";
constexpr std::string_view kUberTraceID = "uber-trace-id";
constexpr std::string_view kUberBaggagePrefix = "uberctx-";

// Repeated headers of one name are read as a single comma-separated list, as W3C defines for
// tracestate and baggage.
std::string JoinValues(const std::vector<std::string>& values) { return base::Join(values, ","); }

// version-traceid-parentid-flags; a higher version than 00 may carry more fields after a dash.
std::optional<SpanContext> ParseTraceParent(std::string_view h) {
  h = TrimOWS(h);
  // 55 is 2 + 32 + 16 + 2 digits and three dashes, which fall at 2, 35 and 52. The size is tested
  // first so that the indexing stays in range.
  if (h.size() < 55 || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  uint8_t version = 0, flags = 0;
  if (!ParseLowerHex(h.substr(0, 2), &version, 1) || version == 0xff) return std::nullopt;
  // Version 00 must end after the flags. With version 01, "-extra" after them is accepted and
  // ignored, but other text directly behind the flags is not.
  if (version == 0 && h.size() != 55) return std::nullopt;
  if (version != 0 && h.size() > 55 && h[55] != '-') return std::nullopt;
  SpanContext sc;
  if (!ParseLowerHex(h.substr(3, 32), sc.trace_id.bytes.data(), 16) ||
      !ParseLowerHex(h.substr(36, 16), sc.span_id.bytes.data(), 8) ||
      !ParseLowerHex(h.substr(53, 2), &flags, 1) || !sc.IsValid()) {
    return std::nullopt;
  }
  // Other flag bits are dropped, so they are not passed on by a later Inject.
  sc.trace_flags = flags & kFlagSampled;
  sc.remote = true;
  return sc;
}

class TraceContext final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext& sc = SpanContextFromContext(ctx);
    // Without a valid span no header is written, rather than one with zero ids.
    if (!sc.IsValid()) return;
    std::string h = "00-";
    h.reserve(55);
    AppendHex(h, sc.trace_id.bytes.data(), 16);
    h.push_back('-');
    AppendHex(h, sc.span_id.bytes.data(), 8);
    h += sc.IsSampled() ? "-01" : "-00";
    carrier.Set(kTraceParent, h);
    if (!sc.trace_state.empty()) carrier.Set(kTraceState, sc.trace_state.String());
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    auto parents = carrier.Values(kTraceParent);
    // Two traceparent headers leave it open which parent is meant, so neither is used.
    if (parents.size() != 1) return ctx;
    auto sc = ParseTraceParent(parents.front());
    // tracestate has no meaning without a valid parent and is not even read then.
    if (!sc) return ctx;
    auto states = carrier.Values(kTraceState);
    if (!states.empty()) {
      // An invalid list is dropped; the parent stays.
      if (auto state = TraceState::Parse(JoinValues(states))) sc->trace_state = std::move(*state);
    }
    return ContextWithRemoteSpanContext(ctx, std::move(*sc));
  }

  std::vector<std::string> Fields() const override {
    return {std::string(kTraceParent), std::string(kTraceState)};
  }
};

class BaggageFormat final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    const Baggage& b = BaggageFromContext(ctx);
    if (!b.empty()) carrier.Set(kBaggageHeader, b.String());
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    auto values = carrier.Values(kBaggageHeader);
    if (values.empty()) return ctx;
    auto b = Baggage::Parse(JoinValues(values));
    // A header that is invalid or has no members leaves the baggage already in ctx in place.
    if (!b || b->empty()) return ctx;
    return ContextWithBaggage(ctx, std::move(*b));
  }

  std::vector<std::string> Fields() const override { return {std::string(kBaggageHeader)}; }
};

// Up to n hexadecimal digits (either case), left-padded with zeros into the n/2 bytes of out.
bool ParsePaddedHex(std::string_view hex, uint8_t* out, size_t n_bytes) {
  // The upper bound also keeps the subtraction below from wrapping around. For 8 bytes, "1A"
  // becomes fourteen zeros followed by "1a".
  if (hex.empty() || hex.size() > 2 * n_bytes) return false;
  std::string padded(2 * n_bytes - hex.size(), '0');
  padded += base::ToLower(hex);
  return ParseLowerHex(padded, out, n_bytes);
}

class Jaeger final : public TextMapPropagator {
 public:
  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    const SpanContext& sc = SpanContextFromContext(ctx);
    if (sc.IsValid()) {
      std::string h;
      h.reserve(53);
      AppendHex(h, sc.trace_id.bytes.data(), 16);
      h.push_back(':');
      AppendHex(h, sc.span_id.bytes.data(), 8);
      // The third field is Jaeger's deprecated parent span id, written as 0.
      h += sc.IsSampled() ? ":0:01" : ":0:00";
      carrier.Set(kUberTraceID, h);
    }
    // Baggage goes out even when there is no valid span context, one header for each member.
    for (const auto& m : BaggageFromContext(ctx).members()) {
      carrier.Set(std::string(kUberBaggagePrefix) + m.key, PercentEncode(m.value));
    }
  }

  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    base::Context out = ctx;
    auto ids = carrier.Values(kUberTraceID);
    if (!ids.empty()) {
      // The value may arrive percent-encoded, with its colons as %3A, so it is decoded before it
      // is split. Only the first value counts.
      if (auto sc = Parse(PercentDecode(ids.front()))) {
        out = ContextWithRemoteSpanContext(out, std::move(*sc));
      }
    }
    // Starts from the baggage already in the context, so members found by an earlier propagator in
    // a composite are kept.
    Baggage baggage = BaggageFromContext(out);
    bool found = false;
    for (const auto& key : carrier.Keys()) {
      // Carriers may return keys as stored, so the prefix is compared in lower case. The member
      // name is lowered with it: "uberctx-UserId" yields "userid".
      std::string lower = base::ToLower(key);
      // The size test skips a bare "uberctx-", which names no member.
      if (lower.size() <= kUberBaggagePrefix.size() || !lower.starts_with(kUberBaggagePrefix)) {
        continue;
      }
      // A name that is no member key would write a baggage header that reads otherwise.
      std::string member = lower.substr(kUberBaggagePrefix.size());
      if (!ValidKey(member)) continue;
      auto values = carrier.Values(key);
      if (values.empty()) continue;
      baggage.Set({std::move(member), PercentDecode(values.front()), ""});
      found = true;
    }
    if (found) out = ContextWithBaggage(out, std::move(baggage));
    return out;
  }

  std::vector<std::string> Fields() const override { return {std::string(kUberTraceID)}; }

 private:
  static std::optional<SpanContext> Parse(std::string_view h) {
    auto parts = base::Split(h, ":");
    // The third part must be present but its content is not checked.
    if (parts.size() != 4) return std::nullopt;
    SpanContext sc;
    // Shorter ids are accepted: a 64-bit trace id of 16 digits fills the low 8 bytes and leaves
    // the upper 8 zero.
    if (!ParsePaddedHex(parts[0], sc.trace_id.bytes.data(), 16) ||
        !ParsePaddedHex(parts[1], sc.span_id.bytes.data(), 8) || !sc.IsValid()) {
      return std::nullopt;
    }
    uint8_t flags = 0;
    if (!ParsePaddedHex(parts[3], &flags, 1)) return std::nullopt;
    // Debug implies sampled; only the sampled bit is kept.
    sc.trace_flags = (flags & 0x03) != 0 ? kFlagSampled : 0;
    sc.remote = true;
    return sc;
  }
};

class Composite final : public TextMapPropagator {
 public:
  explicit Composite(std::vector<std::shared_ptr<TextMapPropagator>> list)
      : list_(std::move(list)) {}

  void Inject(const base::Context& ctx, TextMapCarrier& carrier) const override {
    for (const auto& p : list_) p->Inject(ctx, carrier);
  }
  base::Context Extract(const base::Context& ctx, const TextMapCarrier& carrier) const override {
    base::Context out = ctx;
    // Each propagator receives the previous one's result, so what they find adds up in one
    // context.
    for (const auto& p : list_) out = p->Extract(out, carrier);
    return out;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (const auto& p : list_) {
      for (auto& f : p->Fields()) {
        // Keeps the first occurrence, so the order follows the list. The linear search suits the
        // few names involved.
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(std::move(f));
      }
    }
    return out;
  }

 private:
  std::vector<std::shared_ptr<TextMapPropagator>> list_;
};

}  // namespace

std::shared_ptr<TextMapPropagator> TraceContextPropagator() {
  // Created once, on first use, and shared by later callers; initialization of a local static is
  // thread-safe. Sharing works because the propagator has no state.
  static const auto p = std::make_shared<TraceContext>();
  return p;
}

std::shared_ptr<TextMapPropagator> BaggagePropagator() {
  static const auto p = std::make_shared<BaggageFormat>();
  return p;
}

std::shared_ptr<TextMapPropagator> JaegerPropagator() {
  static const auto p = std::make_shared<Jaeger>();
  return p;
}

// The list must hold no null pointers, as Composite calls through each entry without a check.
std::shared_ptr<TextMapPropagator> CompositePropagator(
    std::vector<std::shared_ptr<TextMapPropagator>> propagators) {
  return std::make_shared<Composite>(std::move(propagators));
}

MapCarrier::MapCarrier(std::map<std::string, std::string> entries) {
  // Keys that differ only in case collapse into one. The map is walked in byte order, so with "A"
  // and "a" the value of "a" remains.
  for (auto& [k, v] : entries) entries_[base::ToLower(k)] = std::move(v);
}

std::vector<std::string> MapCarrier::Values(std::string_view key) const {
  auto it = entries_.find(base::ToLower(key));
  if (it == entries_.end()) return {};
  // Holds at most one value, since the map keeps one entry per key.
  return {it->second};
}

std::vector<std::string> MapCarrier::Keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

void MapCarrier::Set(std::string_view key, std::string_view value) {
  // Replaces an earlier value under the same key in whatever case it was written.
  entries_[base::ToLower(key)] = std::string(value);
}

}  // namespace backend::tracing
