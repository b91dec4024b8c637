/*
 * Hands ended spans from the threads that end them to one worker thread, which exports them in
 * batches. OnEnd, the flush calls and the worker share the queue, counters and flags under mu_;
 * wake_ rouses the worker and flushed_ those waiting for it. A flush takes a number and waits
 * until flush_done_ reaches it. Shutdown flushes, stops and joins the worker, and only then shuts
 * the exporter down, so no export overlaps that call.
 */
#include "backend/tracing/batch_span_processor.h"

#include <vector>

namespace backend::tracing {

BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter,
                                       BatchSpanProcessorOptions options)
    : exporter_(std::move(exporter)), options_(options) {
  if (options_.max_export_batch_size == 0) options_.max_export_batch_size = 1;
  if (options_.max_export_batch_size > options_.max_queue_size) {
    options_.max_export_batch_size = options_.max_queue_size;
  }
  std::tie(export_ctx_, cancel_exports_) = base::WithCancel(base::Context::Background());
  // Started last, because Run reads options_ and export_ctx_ at once.
  worker_ = std::thread([this] { Run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  // Unlike Shutdown this does not drain: with stopping_ set and the context cancelled, Run leaves
  // even if spans are queued.
  cancel_exports_();
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::OnEnd(SpanData&& span) {
  bool full_batch = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || queue_.size() >= options_.max_queue_size) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(span));
    // Equality signals once as the queue reaches a batch; a worker busy exporting rechecks the
    // size before it sleeps.
    full_batch = queue_.size() == options_.max_export_batch_size;
  }
  if (full_batch) wake_.notify_one();
}

uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

uint64_t BatchSpanProcessor::failed_exports() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_exports_;
}

void BatchSpanProcessor::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  auto next_export = base::SteadyClock::now() + options_.schedule_delay;
  while (true) {
    wake_.wait_until(lock, next_export, [&] {
      return stopping_ || flush_requested_ != flush_done_ ||
             queue_.size() >= options_.max_export_batch_size;
    });
    // Read before the lock is released for the export, so a flush requested meanwhile gets a
    // higher number and needs another pass.
    uint64_t flush_target = flush_requested_;
    bool due = base::SteadyClock::now() >= next_export;
    if (queue_.empty()) {
      flush_done_ = flush_target;
      flushed_.notify_all();
      if (stopping_) break;
      // A deadline left in the past would make wait_until return at once and the loop spin.
      if (due) next_export = base::SteadyClock::now() + options_.schedule_delay;
      continue;
    }
    if (!due && !stopping_ && flush_target == flush_done_ &&
        queue_.size() < options_.max_export_batch_size) {
      continue;
    }
    if (stopping_ && export_ctx_.Done()) break;
    size_t n = std::min(queue_.size(), options_.max_export_batch_size);
    std::vector<SpanData> batch;
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Exporting without the lock lets OnEnd go on queueing during a slow export.
    lock.unlock();
    auto [ctx, cancel] = base::WithTimeout(export_ctx_, options_.export_timeout);
    base::Error err = exporter_->ExportSpans(ctx, batch);
    cancel();
    lock.lock();
    if (err) ++failed_exports_;
    next_export = base::SteadyClock::now() + options_.schedule_delay;
    // A flush may take several batches: 5 spans with a batch size of 2 leave as 2, 2 and 1, and
    // only then is it done.
    if (queue_.empty()) {
      flush_done_ = flush_target;
      flushed_.notify_all();
    }
  }
  stopped_ = true;
  flushed_.notify_all();
}

template <class Pred>
bool BatchSpanProcessor::WaitFor(std::unique_lock<std::mutex>& lock, const base::Context& ctx,
                                 Pred done) {
  // The condition is tested before the context, so finished work counts even if the context has
  // ended too.
  while (!done()) {
    if (ctx.Done()) return false;
    // The context tells its end through a callback only; looking again every few milliseconds
    // keeps the wait bounded by it without a subscription that would need the lock.
    flushed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

base::Error BatchSpanProcessor::ForceFlush(const base::Context& ctx) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) return {};
  uint64_t target = ++flush_requested_;
  wake_.notify_one();
  if (!WaitFor(lock, ctx, [&] { return stopped_ || flush_done_ >= target; })) return ctx.Err();
  return {};
}

base::Error BatchSpanProcessor::Shutdown(const base::Context& ctx) {
  base::Error err = ForceFlush(ctx);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && stopped_) return {};
    stopping_ = true;
  }
  wake_.notify_all();
  // A failed flush has used up its context, so the export in flight is cut short rather than
  // waited for.
  if (err) cancel_exports_();
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (!WaitFor(lock, ctx, [&] { return stopped_; })) {
      lock.unlock();
      cancel_exports_();
    }
  }
  if (worker_.joinable()) worker_.join();
  base::Error exporter_err = exporter_->Shutdown(ctx);
  return err ? err : exporter_err;
}

}  // namespace backend::tracing
