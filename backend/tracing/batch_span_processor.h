// Collects ended spans in a bounded queue and exports them in batches from a thread of its own,
// so that ending a span never waits for the network. A batch leaves when it is full or when the
// delay since the last one has passed; spans that find the queue full are dropped and counted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/tracing/span_data.h"
#include "base/time.h"

namespace backend::tracing {

struct BatchSpanProcessorOptions {
  size_t max_queue_size = 2048;
  base::Duration schedule_delay = std::chrono::seconds(5);
  // The time one export may take.
  base::Duration export_timeout = std::chrono::seconds(30);
  size_t max_export_batch_size = 512;
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  explicit BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                              BatchSpanProcessorOptions options = {});
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void OnEnd(SpanData&& span) override;
  base::Error ForceFlush(const base::Context& ctx) override;
  base::Error Shutdown(const base::Context& ctx) override;

  // Spans dropped because the queue was full (or the processor stopped).
  uint64_t dropped() const;
  // Batches whose export failed.
  uint64_t failed_exports() const;

 private:
  void Run();
  // Waits until done() holds or the context ends; the lock is held on entry and exit.
  template <class Pred>
  bool WaitFor(std::unique_lock<std::mutex>& lock, const base::Context& ctx, Pred done);

  std::unique_ptr<SpanExporter> exporter_;
  BatchSpanProcessorOptions options_;
  // Ends the export in flight when a shutdown runs out of time.
  base::Context export_ctx_;
  base::CancelFunc cancel_exports_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::deque<SpanData> queue_;
  uint64_t flush_requested_ = 0;
  uint64_t flush_done_ = 0;
  bool stopping_ = false;
  bool stopped_ = false;
  uint64_t dropped_ = 0;
  uint64_t failed_exports_ = 0;
  std::thread worker_;
};

}  // namespace backend::tracing
