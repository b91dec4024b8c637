/*
 * Hands answers from callers to one worker thread through a queue; mu_ guards the queue and the
 * stop flag.
 */
#include "backend/answer_releaser.h"

#include <system_error>

namespace backend {

void AnswerReleaser::Release(std::unique_ptr<QueryDataResponse> answer) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      lock.unlock();
      return;  // no thread to be had: the answer is freed here, as the function returns
    }
  }
  queue_.push_back(std::move(answer));
  lock.unlock();
  wake_.notify_one();
}

AnswerReleaser::~AnswerReleaser() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void AnswerReleaser::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // The wait also ends on stop_, so an empty queue here means stopping; queued answers are freed
    // first.
    if (queue_.empty()) return;
    std::unique_ptr<QueryDataResponse> next = std::move(queue_.front());
    queue_.pop_front();
    // Freed without the lock, so Release need not wait for a slow free.
    lock.unlock();
    next.reset();
    lock.lock();
  }
}

}  // namespace backend
