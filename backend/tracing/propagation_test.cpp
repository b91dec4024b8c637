/*
 * Exercises the propagators that carry span contexts and baggage across process boundaries as text
 * headers. A test fills a carrier with headers, extracts them into a context, checks the span
 * context or baggage found there, and in several tests injects that context into a fresh carrier
 * to compare the written headers with the expected ones. Rejected headers show up as an invalid
 * span context or a failed parse, not as an exception. The baggage tests also call the parser and
 * the writer directly, to show that what is written can be read again.
 */
#include "backend/tracing/propagation.h"

#include <gtest/gtest.h>

#include "backend/tracing/baggage.h"
#include "backend/tracing/span.h"

namespace backend::tracing {
namespace {

// Version 00, a trace ID of 32 hex digits, a span ID of 16 and the flags 01, whose lowest bit
// means sampled.
constexpr const char* kTraceParent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";

// Starts from the background context, so whatever the result holds came from the headers.
base::Context Extract(const TextMapPropagator& p, std::map<std::string, std::string> headers) {
  MapCarrier carrier(std::move(headers));
  return p.Extract(base::Context::Background(), carrier);
}

// Several values under one key, which MapCarrier cannot hold.
class MultiCarrier final : public TextMapCarrier {
 public:
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> Values(std::string_view key) const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries) {
      // Keys match exactly, case included, and values come back in the order they were set.
      if (k == key) out.push_back(v);
    }
    return out;
  }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries) out.push_back(k);
    return out;
  }
  // Appends instead of replacing, so setting a key twice gives a header with two values.
  void Set(std::string_view key, std::string_view value) override {
    entries.emplace_back(std::string(key), std::string(value));
  }
};

TEST(TraceContextTest, ExtractsAndInjectsTheReferenceHeader) {
  base::Context ctx = Extract(*TraceContextPropagator(),
                              {{"traceparent", kTraceParent}, {"tracestate", "congo=t61rcWkgMzE"}});
  const SpanContext& sc = SpanContextFromContext(ctx);
  ASSERT_TRUE(sc.IsValid());
  EXPECT_EQ(sc.trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(sc.span_id.Hex(), "00f067aa0ba902b7");
  EXPECT_TRUE(sc.IsSampled());
  EXPECT_TRUE(sc.remote);
  EXPECT_EQ(sc.trace_state.String(), "congo=t61rcWkgMzE");

  MapCarrier out;
  TraceContextPropagator()->Inject(ctx, out);
  // Comparing the whole map also shows that no other header is written.
  EXPECT_EQ(out.entries(),
            (std::map<std::string, std::string>{{"traceparent", kTraceParent},
                                                {"tracestate", "congo=t61rcWkgMzE"}}));
}

// Surrounding spaces and tabs are trimmed. An unknown version such as cc may carry more fields,
// but only after a dash: "-01-extra" passes and "-01x" fails, while version 00 allows nothing
// after the flags. Uppercase hex, version ff, an all-zero trace or span ID, and a trace ID of 31
// digits are refused as well.
TEST(TraceContextTest, HeaderValidation) {
  struct Case {
    const char* header;
    bool valid;
  } cases[] = {
      {kTraceParent, true},
      {" \t00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\t ", true},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", true},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01.", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01x", false},
      {"", false},
  };
  for (const auto& c : cases) {
    base::Context ctx = Extract(*TraceContextPropagator(), {{"traceparent", c.header}});
    EXPECT_EQ(SpanContextFromContext(ctx).IsValid(), c.valid) << c.header;
  }

  // Two traceparent values are refused even when they are identical, since the parent must be
  // unambiguous.
  MultiCarrier two;
  two.Set("traceparent", kTraceParent);
  two.Set("traceparent", kTraceParent);
  EXPECT_FALSE(
      SpanContextFromContext(TraceContextPropagator()->Extract(base::Context::Background(), two))
          .IsValid());
}

TEST(TraceContextTest, InvalidTraceStateIsDroppedButTheParentKept) {
  // An uppercase letter is not allowed in a tracestate key. The bad list costs only the trace
  // state; the IDs from traceparent stay usable.
  base::Context ctx = Extract(*TraceContextPropagator(),
                              {{"traceparent", kTraceParent}, {"tracestate", "UPPER=1"}});
  EXPECT_TRUE(SpanContextFromContext(ctx).IsValid());
  EXPECT_TRUE(SpanContextFromContext(ctx).trace_state.empty());

  MultiCarrier joined;
  joined.Set("traceparent", kTraceParent);
  joined.Set("tracestate", "a=1");
  // Several tracestate headers are joined in order as one list. The blank member between the
  // commas is skipped, and "c@sys" is a valid key, so three members remain.
  joined.Set("tracestate", "b=2, ,c@sys=3");
  ctx = TraceContextPropagator()->Extract(base::Context::Background(), joined);
  EXPECT_EQ(SpanContextFromContext(ctx).trace_state.String(), "a=1,b=2,c@sys=3");

  std::string many;
  // Builds k0 to k32, which is 33 members and one more than a tracestate may hold; the whole list
  // is refused, not cut short.
  for (int i = 0; i < 33; ++i) many += "k" + std::to_string(i) + "=v,";
  EXPECT_FALSE(TraceState::Parse(many).has_value());
}

// Short IDs are padded with zeros on the left: "abc" becomes 29 zeros and "abc", and "1f" becomes
// 14 zeros and "1f". Flags 3 is binary 11, whose lowest bit is set, so the span counts as sampled.
// A header with its colons written as %3A is decoded before it is split.
TEST(JaegerTest, ExtractsPaddedIDsAndKeepsOnlyTheSampledBit) {
  struct Case {
    const char* header;
    const char* trace_id;
    const char* span_id;
    bool sampled;
  } cases[] = {
      {"0af7651916cd43dd8448eb211c80319c:b7ad6b7169203331:0:01", "0af7651916cd43dd8448eb211c80319c",
       "b7ad6b7169203331", true},
      {"abcdef1234567890:1f:0:3", "0000000000000000abcdef1234567890", "000000000000001f", true},
      {"abc:1f:0:0", "00000000000000000000000000000abc", "000000000000001f", false},
      {"0af7651916cd43dd8448eb211c80319c%3Ab7ad6b7169203331%3A0%3A1",
       "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331", true},
  };
  for (const auto& c : cases) {
    // A copy: the extracted context is a temporary that holds the span context.
    const SpanContext sc =
        SpanContextFromContext(Extract(*JaegerPropagator(), {{"uber-trace-id", c.header}}));
    ASSERT_TRUE(sc.IsValid()) << c.header;
    EXPECT_EQ(sc.trace_id.Hex(), c.trace_id);
    EXPECT_EQ(sc.span_id.Hex(), c.span_id);
    EXPECT_EQ(sc.IsSampled(), c.sampled) << c.header;
  }
  // In order: a zero trace ID, a zero span ID, three fields instead of four, a digit that is not
  // hex, and a trace ID of 33 digits.
  for (const char* bad : {"0:b7ad6b7169203331:0:1", "abc:0:0:1", "abc:1f:0", "x:1f:0:1",
                          "0af7651916cd43dd8448eb211c80319c0:1f:0:1"}) {
    EXPECT_FALSE(
        SpanContextFromContext(Extract(*JaegerPropagator(), {{"uber-trace-id", bad}})).IsValid())
        << bad;
  }
}

TEST(JaegerTest, InjectsTheIDsAndEncodedBaggage) {
  // The span context comes from a traceparent header, so this also shows one format being
  // translated into the other.
  base::Context ctx = Extract(*TraceContextPropagator(), {{"traceparent", kTraceParent}});
  Baggage b;
  b.Set({"key1", "value 1 / blah", ""});
  ctx = ContextWithBaggage(ctx, b);
  MapCarrier out;
  JaegerPropagator()->Inject(ctx, out);
  // The third field, the parent span, is written as 0. Each baggage member gets a header of its
  // own, with the key after "uberctx-" and the space and slash percent-encoded in the value.
  EXPECT_EQ(out.entries(),
            (std::map<std::string, std::string>{
                {"uber-trace-id", "4bf92f3577b34da6a3ce929d0e0e4736:00f067aa0ba902b7:0:01"},
                {"uberctx-key1", "value%201%20%2F%20blah"}}));

  base::Context back = JaegerPropagator()->Extract(base::Context::Background(), out);
  EXPECT_EQ(SpanContextFromContext(back).trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  // Get returns null for a missing key, so this must hold before the next line dereferences the
  // result.
  ASSERT_NE(BaggageFromContext(back).Get("key1"), nullptr);
  EXPECT_EQ(BaggageFromContext(back).Get("key1")->value, "value 1 / blah");
}

// A header name that is no baggage key is passed over: written into the baggage header, it
// would read as other members (found by fuzzing).
TEST(JaegerTest, BaggageTakesOnlyHeadersThatNameAKey) {
  // With the key "a=b,c" and the value "x", the baggage header would say "a=b,c=x" and read back
  // as the two members a=b and c=x. The space and the semicolon are no key characters either, so
  // only tenant survives.
  base::Context ctx = Extract(*JaegerPropagator(), {{"uberctx-a=b,c", "x"},
                                                    {"uberctx-tenant", "acme"},
                                                    {"uberctx-sp ace", "x"},
                                                    {"uberctx-semi;colon", "x"}});
  const Baggage& b = BaggageFromContext(ctx);
  ASSERT_EQ(b.members().size(), 1u) << b.String();
  EXPECT_EQ(b.String(), "tenant=acme");
  auto read = Baggage::Parse(b.String());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, b);
}

TEST(BaggageTest, ParsesEncodesAndRejects) {
  // Spaces around members, keys and values are trimmed and values are decoded, but properties are
  // kept as raw text with their leading semicolon. Writing encodes the values again and leaves out
  // the optional spaces.
  auto b = Baggage::Parse(" tenant=acme , region = eu%20west,user=J%C3%BCrgen;ttl=30;sticky ");
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->members().size(), 3u);
  EXPECT_EQ(b->Get("region")->value, "eu west");
  EXPECT_EQ(b->Get("user")->value, "J\xC3\xBCrgen");
  EXPECT_EQ(b->Get("user")->properties, ";ttl=30;sticky");
  EXPECT_EQ(b->String(), "tenant=acme,region=eu%20west,user=J%C3%BCrgen;ttl=30;sticky");

  // In order: no "=", an empty key, a quote in the value, a space inside the value, and a property
  // with an empty key.
  for (const char* bad : {"novalue", "=v", "k=v\"", "k=a b", "k=v;=x"}) {
    EXPECT_FALSE(Baggage::Parse(bad).has_value()) << bad;
  }
  // The byte FF is not valid UTF-8, so it decodes to the replacement character U+FFFD, which is EF
  // BF BD in UTF-8.
  EXPECT_EQ(PercentDecode("%FF"), "\xEF\xBF\xBD");
  // A percent sign without two hex digits after it stays as it is.
  EXPECT_EQ(PercentDecode("100%"), "100%");

  base::Context ctx = Extract(*BaggagePropagator(), {{"baggage", "k1=v1,k2=v%202"}});
  MapCarrier out;
  BaggagePropagator()->Inject(ctx, out);
  EXPECT_EQ(out.entries().at("baggage"), "k1=v1,k2=v%202");
}

// The header written always reads back: members that would take it past 8192 bytes or 180
// members stay out (found by fuzzing: a long Jaeger value, or raw "#" that encoding lengthens,
// wrote a header a receiver refuses whole).
TEST(BaggageTest, WritesAHeaderWithinTheLimits) {
  std::string encoded_a;
  for (int i = 0; i < 2000; ++i) encoded_a += "%23";
  // Each "#" grows from one byte to three when written. Member a takes 2 + 6000 bytes and b brings
  // the total to 6006; c would add 3003 and reach 9009, over 8192, so it is left out. The smaller
  // d still fits, so writing goes on after a skipped member.
  auto lengthened =
      Baggage::Parse("a=" + std::string(2000, '#') + ",b=1,c=" + std::string(1000, '#') + ",d=2");
  ASSERT_TRUE(lengthened.has_value());
  EXPECT_EQ(lengthened->members().size(), 4u);
  EXPECT_EQ(lengthened->String(), "a=" + encoded_a + ",b=1,d=2");

  Baggage many;
  // Of k0 to k299 the first 180 are written, so the last one read back is k179.
  for (int i = 0; i < 300; ++i) many.Set({"k" + std::to_string(i), "v", ""});
  auto read = Baggage::Parse(many.String());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->members().size(), 180u);
  EXPECT_EQ(read->members().back().key, "k179");
}

TEST(CompositeTest, UsesEachInOrder) {
  auto both = CompositePropagator({TraceContextPropagator(), JaegerPropagator()});
  EXPECT_EQ(both->Fields(),
            (std::vector<std::string>{"traceparent", "tracestate", "uber-trace-id"}));

  // The last propagator that finds a span wins.
  base::Context ctx =
      Extract(*both, {{"traceparent", kTraceParent},
                      {"uber-trace-id", "0af7651916cd43dd8448eb211c80319c:b7ad6b7169203331:0:0"}});
  EXPECT_EQ(SpanContextFromContext(ctx).trace_id.Hex(), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_FALSE(SpanContextFromContext(ctx).IsSampled());

  MapCarrier out;
  // Both formats now carry the Jaeger IDs and the unsampled flag, because the context holds a
  // single span context.
  both->Inject(ctx, out);
  EXPECT_EQ(out.entries().at("traceparent"),
            "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-00");
  EXPECT_EQ(out.entries().at("uber-trace-id"),
            "0af7651916cd43dd8448eb211c80319c:b7ad6b7169203331:0:00");

  // Nothing valid leaves the context as it was.
  MapCarrier empty;
  both->Inject(base::Context::Background(), empty);
  EXPECT_TRUE(empty.entries().empty());
}

}  // namespace
}  // namespace backend::tracing
