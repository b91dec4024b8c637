#include "backend/grpcplugin/call_workers.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace backend::grpcplugin {

CallWorkers::CallWorkers(base::Duration idle_limit) : idle_limit_(idle_limit) {}

CallWorkers::~CallWorkers() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (Worker& worker : workers_) {
      worker.wake.notify_one();
      if (worker.thread.joinable()) threads.push_back(std::move(worker.thread));
    }
  }
  for (std::thread& thread : threads) thread.join();
}

void CallWorkers::Run(std::function<void()> work) {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    ended = TakeEnded();
    if (!idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      worker->work = std::move(work);
      worker->wake.notify_one();
      work = nullptr;
    } else {
      Worker& worker = workers_.emplace_back();
      worker.work = std::move(work);
      try {
        worker.thread = std::thread([this, &worker] { Serve(worker); });
        work = nullptr;
      } catch (const std::system_error&) {
        work = std::move(worker.work);
        workers_.pop_back();
      }
    }
  }
  for (std::thread& thread : ended) thread.join();
  if (work) work();
}

size_t CallWorkers::Threads() const {
  std::unique_lock lock(mu_);
  return static_cast<size_t>(
      std::count_if(workers_.begin(), workers_.end(), [](const Worker& w) { return !w.ended; }));
}

size_t CallWorkers::IdleThreads() const {
  std::unique_lock lock(mu_);
  return idle_.size();
}

void CallWorkers::Serve(Worker& worker) {
  // Named for what it does rather than after the gRPC thread that started it.
  pthread_setname_np(pthread_self(), "call-worker");
  std::unique_lock lock(mu_);
  for (;;) {
    if (worker.work) {
      std::function<void()> work = std::move(worker.work);
      worker.work = nullptr;
      lock.unlock();
      work();
      // The work's captures go before the thread counts as idle again.
      work = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    idle_.push_back(&worker);
    worker.wake.wait_for(lock, idle_limit_, [&] { return worker.work || stopping_; });
    if (!worker.work) {
      // Timed out or stopping; either way not to be handed work any more.
      idle_.erase(std::find(idle_.begin(), idle_.end(), &worker));
      worker.ended = true;
      return;
    }
  }
}

std::vector<std::thread> CallWorkers::TakeEnded() {
  std::vector<std::thread> ended;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended) {
      ended.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

}  // namespace backend::grpcplugin
