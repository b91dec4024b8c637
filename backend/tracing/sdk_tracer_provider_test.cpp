/*
 * Tests the samplers on their own, then the recording provider from the start of a span to the
 * exported data, then the no-op provider and the error helper. The provider tests share a pattern:
 * a memory exporter is wired into a provider, spans are started and ended, and the exporter's list
 * is inspected. Spans reach that list only after they end, so End has to come before the checks.
 */
#include "backend/tracing/sdk_tracer_provider.h"

#include <gtest/gtest.h>

#include "backend/tracing/global.h"
#include "backend/tracing/memory_exporter_for_test.h"
#include "backend/tracing/propagation.h"
#include "backend/tracing/sampler.h"

namespace backend::tracing {
namespace {

// Writes the number big-endian into bytes 8 to 15, the half that the ratio sampler reads. Byte 0
// is set to 1 so that the ID is not all zeros even when the number is 0.
TraceID TraceIDWithLowBytes(uint64_t low) {
  TraceID id;
  id.bytes[0] = 1;
  // For i = 0 the lowest byte goes to position 15, for i = 7 the highest goes to position 8.
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(low >> (8 * i));
  return id;
}

bool Sampled(Sampler& s, const SpanContext& parent, const TraceID& id) {
  // The parameters hold references, so the empty attributes need a name that outlives the call.
  Attributes none;
  return s.ShouldSample({parent, id, "op", SpanKind::kInternal, none}).decision ==
         SamplingDecision::kRecordAndSample;
}

TEST(SamplerTest, TraceIDRatioComparesTheLow63BitsOfTheLastEightBytes) {
  SpanContext root;
  auto half = TraceIDRatioBased(0.5);
  EXPECT_EQ(half->Description(), "TraceIDRatioBased{0.5}");
  // (x >> 1) < 0.5 * 2^63 exactly when x < 2^63.
  EXPECT_TRUE(Sampled(*half, root, TraceIDWithLowBytes(0x7fffffffffffffffull)));
  // This ID is one above the previous one, so the two sit on either side of the bound.
  EXPECT_FALSE(Sampled(*half, root, TraceIDWithLowBytes(0x8000000000000000ull)));
  EXPECT_TRUE(Sampled(*TraceIDRatioBased(1), root, TraceIDWithLowBytes(~0ull)));
  // A bound of 0 rejects even the smallest ID, as no unsigned number is below 0. The negative
  // fraction on the next line is clamped to the same bound.
  EXPECT_FALSE(Sampled(*TraceIDRatioBased(0), root, TraceIDWithLowBytes(0)));
  EXPECT_FALSE(Sampled(*TraceIDRatioBased(-3), root, TraceIDWithLowBytes(0)));
}

TEST(SamplerTest, ParentBasedFollowsTheParentAndAsksTheRootSamplerForRoots) {
  // One parent is remote and the other local, and both carry fresh valid IDs, so neither is taken
  // for a missing parent.
  SpanContext sampled_parent{NewTraceID(), NewSpanID(), kFlagSampled, {}, true};
  SpanContext unsampled_parent{NewTraceID(), NewSpanID(), 0, {}, false};
  struct Case {
    std::shared_ptr<Sampler> root;
    SpanContext parent;
    bool sampled;
  } cases[] = {
      {NeverSample(), sampled_parent, true},
      {AlwaysSample(), unsampled_parent, false},
      {AlwaysSample(), SpanContext{}, true},
      {NeverSample(), SpanContext{}, false},
  };
  // In the cases with a parent, the root sampler would give the opposite answer, so asking it by
  // mistake would fail the test. In the cases without one, only the root sampler can give the
  // expected answer.
  for (const auto& c : cases) {
    auto sampler = ParentBased(c.root);
    EXPECT_EQ(Sampled(*sampler, c.parent, NewTraceID()), c.sampled)
        << c.root->Description() << " parent valid " << c.parent.IsValid();
  }
  // The parent's trace state stays with the child.
  SpanContext with_state = sampled_parent;
  with_state.trace_state = *TraceState::Parse("a=1");
  Attributes none;
  EXPECT_EQ(ParentBased(AlwaysSample())
                ->ShouldSample({with_state, with_state.trace_id, "op", SpanKind::kServer, none})
                .trace_state.String(),
            "a=1");
}

TEST(SdkTracerProviderTest, ChildrenJoinTheParentsTraceAndEndedSpansCarryWhatWasSet) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = RecordingProvider(exporter);
  auto tracer = provider->GetTracer("scope", "1.0");

  MapCarrier headers(std::map<std::string, std::string>{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  // Stands for an incoming request: the server span below gets a remote parent and must continue
  // its trace.
  base::Context remote = TraceContextPropagator()->Extract(base::Context::Background(), headers);

  StartedSpan server = tracer->Start(
      remote, "server",
      {.kind = SpanKind::kServer, .attributes = {{"a", 1}}, .start_time = std::nullopt});
  // Starting from the context returned with the server span is what makes this span its child.
  StartedSpan child = tracer->Start(server.ctx, "child");
  child.span->SetAttribute({"a", "x"});
  // The same key again replaces the value, so one attribute with "y" is expected.
  child.span->SetAttribute({"a", "y"});
  child.span->AddEvent("retry", {{"attempt", 2}});
  child.span->SetStatus(StatusCode::kError, "broke");
  child.span->End();
  // Nothing after End may count: this attribute must not appear in the exported span, and the
  // second End must not export it again.
  child.span->SetAttribute({"after", true});
  child.span->End();
  // Ok discards its description, and the error that follows cannot replace it.
  server.span->SetStatus(StatusCode::kOk, "ignored");
  server.span->SetStatus(StatusCode::kError, "too late");
  server.span->End();

  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  // Spans are listed in the order they ended, so the child comes first.
  const SpanData& c = spans[0];
  const SpanData& s = spans[1];
  EXPECT_EQ(s.span_context.trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(s.parent.span_id.Hex(), "00f067aa0ba902b7");
  // The server's parent came from a header and is marked remote; the child's parent was started in
  // this process and is not.
  EXPECT_TRUE(s.parent.remote);
  EXPECT_EQ(s.kind, SpanKind::kServer);
  EXPECT_EQ(s.status, StatusCode::kOk);
  EXPECT_EQ(s.status_description, "");
  EXPECT_EQ(c.span_context.trace_id, s.span_context.trace_id);
  EXPECT_EQ(c.parent.span_id, s.span_context.span_id);
  EXPECT_FALSE(c.parent.remote);
  // Comparing the whole list shows both that "x" was replaced and that "after" was not stored.
  EXPECT_EQ(c.attributes, (Attributes{{"a", "y"}}));
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0].name, "retry");
  EXPECT_EQ(c.status, StatusCode::kError);
  EXPECT_EQ(c.status_description, "broke");
  EXPECT_EQ(c.scope->name, "scope");
  EXPECT_GE(c.end_time, c.start_time);
}

TEST(SdkTracerProviderTest, UnsampledSpansRecordNothingButKeepTheirContext) {
  auto exporter = std::make_shared<MemoryExporter>();
  // The span has no parent, so the parent-based sampler asks its root, which says no.
  auto provider = RecordingProvider(exporter, ParentBased(NeverSample()));
  StartedSpan span = provider->GetTracer("s", "")->Start(base::Context::Background(), "dropped");
  EXPECT_FALSE(span.span->IsRecording());
  // The IDs are still valid and only the sampled flag is clear, so the unsampled decision can be
  // passed on to children.
  EXPECT_TRUE(span.span->GetSpanContext().IsValid());
  EXPECT_FALSE(span.span->GetSpanContext().IsSampled());
  span.span->End();
  EXPECT_TRUE(exporter->Spans().empty());
}

TEST(SdkTracerProviderTest, AttributesAndEventsBeyondTheLimitsAreCounted) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = RecordingProvider(exporter);
  StartedSpan span = provider->GetTracer("s", "")->Start(base::Context::Background(), "big");
  // The keys must differ, since a repeated key would replace a value instead of counting towards
  // the limit. Of 131 attributes 128 are kept and 3 counted as dropped; of 130 events 2 are
  // dropped.
  for (size_t i = 0; i < kMaxSpanAttributes + 3; ++i) {
    span.span->SetAttribute({"k" + std::to_string(i), 1});
  }
  for (size_t i = 0; i < kMaxSpanEvents + 2; ++i) span.span->AddEvent("e");
  span.span->End();
  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].attributes.size(), kMaxSpanAttributes);
  EXPECT_EQ(spans[0].dropped_attributes, 3u);
  EXPECT_EQ(spans[0].dropped_events, 2u);
}

TEST(NoopTracerTest, KeepsTheRemoteParentsContext) {
  MapCarrier headers(std::map<std::string, std::string>{
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}});
  base::Context remote = TraceContextPropagator()->Extract(base::Context::Background(), headers);
  // The no-op tracer makes no IDs of its own. With a remote parent it passes that trace on, and
  // without one the context stays invalid.
  NoopTracerProvider provider;
  StartedSpan span = provider.GetTracer("x", "")->Start(remote, "noop");
  EXPECT_FALSE(span.span->IsRecording());
  EXPECT_EQ(SpanContextFromContext(span.ctx).trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_FALSE(SpanContextFromContext(
                   provider.GetTracer("x", "")->Start(base::Context::Background(), "n").ctx)
                   .IsValid());
}

TEST(ErrorTest, MarksTheSpanAndReturnsTheError) {
  auto exporter = std::make_shared<MemoryExporter>();
  auto provider = RecordingProvider(exporter);
  StartedSpan span = provider->GetTracer("s", "")->Start(base::Context::Background(), "failing");
  base::Error err = base::NewError("boom");
  // The helper returns the error it was given, so a caller can mark the span and return in one
  // statement.
  EXPECT_EQ(Error(*span.span, err), err);
  span.span->End();
  auto spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].status, StatusCode::kError);
  EXPECT_EQ(spans[0].status_description, "boom");
  // A single call both sets the status and adds the exception event.
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].name, "exception");
  EXPECT_EQ(spans[0].events[0].attributes,
            (Attributes{{"exception.type", "*errors.errorString"}, {"exception.message", "boom"}}));
}

}  // namespace
}  // namespace backend::tracing
