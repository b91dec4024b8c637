/*
 * Tests the batch processor against in-memory exporters, and the building of an OTLP request from
 * spans. The processor owns its exporter, so the tests hand it a forwarding wrapper and keep the
 * real one to inspect. Timing is steered by blocking an export and waiting until it has been
 * entered, not by sleeping.
 */
#include "backend/tracing/batch_span_processor.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "backend/tracing/memory_exporter_for_test.h"
#include "backend/tracing/otlp_exporter.h"
#include "genproto/otlp/trace_service.pb.h"

namespace backend::tracing {
namespace {

SpanData Named(std::string name) {
  SpanData s;
  s.name = std::move(name);
  s.span_context = {NewTraceID(), NewSpanID(), kFlagSampled, {}, false};
  return s;
}

// Holds every export until released, to fill the queue behind it.
class BlockingExporter : public MemoryExporter {
 public:
  // Waits for Release or for the end of the context. The subscription is made before mu_ is taken,
  // because its callback locks mu_ as well; that lock keeps the wake-up from falling between the
  // wait's check and its sleep.
  base::Error ExportSpans(const base::Context& ctx, std::vector<SpanData>& spans) override {
    base::ContextSubscription wake = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    }
    return MemoryExporter::ExportSpans(ctx, spans);
  }
  // Returns once n exports have begun, which means their spans have already left the processor's
  // queue.
  void WaitEntered(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    // Stays set, so later exports pass straight through.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

// Forwards to an exporter that the test keeps.
class SharedExporter : public SpanExporter {
 public:
  explicit SharedExporter(std::shared_ptr<SpanExporter> e) : e_(std::move(e)) {}
  base::Error ExportSpans(const base::Context& ctx, std::vector<SpanData>& spans) override {
    return e_->ExportSpans(ctx, spans);
  }
  base::Error Shutdown(const base::Context& ctx) override { return e_->Shutdown(ctx); }

 private:
  std::shared_ptr<SpanExporter> e_;
};

TEST(BatchSpanProcessorTest, FlushAndShutdownDeliverEverySpanInBatches) {
  auto exporter = std::make_shared<MemoryExporter>();
  BatchSpanProcessorOptions options;
  // With an hour's delay the timer plays no part: only a full batch, a flush or a shutdown sends
  // spans.
  options.schedule_delay = std::chrono::hours(1);
  options.max_export_batch_size = 2;
  BatchSpanProcessor processor(std::make_unique<SharedExporter>(exporter), options);
  for (int i = 0; i < 5; ++i) processor.OnEnd(Named("s" + std::to_string(i)));
  ASSERT_FALSE(processor.ForceFlush(base::Context::Background()));
  // Batches of 2 leave s4 over, which goes out only because of the flush.
  EXPECT_EQ(exporter->Spans().size(), 5u);

  processor.OnEnd(Named("last"));
  ASSERT_FALSE(processor.Shutdown(base::Context::Background()));
  EXPECT_NE(exporter->Find("last"), nullptr);
  processor.OnEnd(Named("after shutdown"));
  // The stopped processor refuses the span and counts it as dropped.
  EXPECT_EQ(processor.dropped(), 1u);
}

TEST(BatchSpanProcessorTest, AFullQueueDropsAndCountsWithoutBlocking) {
  auto exporter = std::make_shared<BlockingExporter>();
  BatchSpanProcessorOptions options;
  options.max_queue_size = 3;
  options.max_export_batch_size = 1;
  BatchSpanProcessor processor(std::make_unique<SharedExporter>(exporter), options);
  processor.OnEnd(Named("in flight"));
  // Without this wait the first span could still be taking one of the 3 places, and 3 spans would
  // be dropped instead of 2.
  exporter->WaitEntered(1);
  for (int i = 0; i < 5; ++i) processor.OnEnd(Named("q" + std::to_string(i)));
  // q0 to q2 fill the queue; q3 and q4 find it full.
  EXPECT_EQ(processor.dropped(), 2u);
  exporter->Release();
  ASSERT_FALSE(processor.Shutdown(base::Context::Background()));
  // The span in flight plus the 3 queued ones.
  EXPECT_EQ(exporter->Spans().size(), 4u);
}

TEST(BatchSpanProcessorTest, ShutdownGivesUpWhenItsContextEnds) {
  auto exporter = std::make_shared<BlockingExporter>();
  BatchSpanProcessor processor(std::make_unique<SharedExporter>(exporter));
  processor.OnEnd(Named("stuck"));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancels only once the export is stuck, so the flush inside Shutdown is sure to be waiting. One
  // span is far below the default batch of 512; it is that flush which sends it.
  std::thread flusher([&exporter, cancel = cancel] { exporter->WaitEntered(1), cancel(); });
  base::Error err = processor.Shutdown(ctx);
  flusher.join();
  // Shutdown prefers the flush's error to the exporter's. That it returns at all shows that it
  // cancelled the export, as nobody calls Release.
  EXPECT_TRUE(base::IsCanceled(err)) << err.Message();
}

// Both spans share one resource and one scope, so they must end up in a single group in the order
// given.
TEST(OTLPExportRequestTest, GroupsByResourceAndScopeWithTheWireFlags) {
  auto resource = std::make_shared<const Resource>(Resource{{{"service.name", "svc"}}});
  auto scope =
      std::make_shared<const InstrumentationScope>(InstrumentationScope{"scope-x", "1.2.3"});
  SpanData root = Named("root");
  root.kind = SpanKind::kServer;
  root.resource = resource;
  root.scope = scope;
  root.attributes = {{"i", int64_t{7}}, {"d", 1.5}, {"b", true}, {"s", "t"}};
  root.parent = {NewTraceID(), NewSpanID(), kFlagSampled, {}, true};
  root.status = StatusCode::kError;
  root.status_description = "bad";
  root.events.push_back({"ev", root.start_time, {{"k", "v"}}});
  SpanData child = Named("child");
  child.kind = SpanKind::kClient;
  child.resource = resource;
  child.scope = scope;

  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest req;
  BuildExportRequest({root, child}, req);
  ASSERT_EQ(req.resource_spans_size(), 1);
  const auto& rs = req.resource_spans(0);
  EXPECT_EQ(rs.resource().attributes(0).key(), "service.name");
  EXPECT_EQ(rs.resource().attributes(0).value().string_value(), "svc");
  ASSERT_EQ(rs.scope_spans_size(), 1);
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "scope-x");
  EXPECT_EQ(rs.scope_spans(0).scope().version(), "1.2.3");
  ASSERT_EQ(rs.scope_spans(0).spans_size(), 2);
  const auto& s = rs.scope_spans(0).spans(0);
  EXPECT_EQ(
      s.trace_id(),
      std::string(reinterpret_cast<const char*>(root.span_context.trace_id.bytes.data()), 16));
  EXPECT_EQ(s.parent_span_id().size(), 8u);
  // 0x01 is the sampled flag, 0x100 says that it is known whether the parent is remote, and 0x200
  // that it is: together 0x301.
  EXPECT_EQ(s.flags(), 0x301u);
  // In OTLP 2 is the server kind, and 3, below, the client kind.
  EXPECT_EQ(s.kind(), 2);
  EXPECT_EQ(s.attributes(0).value().int_value(), 7);
  EXPECT_EQ(s.attributes(1).value().double_value(), 1.5);
  EXPECT_TRUE(s.attributes(2).value().bool_value());
  EXPECT_EQ(s.status().code(), 2);
  EXPECT_EQ(s.status().message(), "bad");
  EXPECT_EQ(s.events(0).name(), "ev");
  const auto& c = rs.scope_spans(0).spans(1);
  // No parent was set on this span, so the remote bit is missing: 0x100 + 0x01.
  EXPECT_EQ(c.flags(), 0x101u);
  EXPECT_TRUE(c.parent_span_id().empty());
  EXPECT_EQ(c.kind(), 3);
  // An unset status is left out of the message altogether.
  EXPECT_FALSE(c.has_status());
}

}  // namespace
}  // namespace backend::tracing
