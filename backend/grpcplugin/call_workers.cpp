#include "backend/grpcplugin/call_workers.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <system_error>

namespace backend::grpcplugin {
namespace {

// Of every eight cores of the process's, workers leave one to gRPC's own threads, which read and
// write the calls and hand them over. Where workers keep to every core, those threads queue
// behind them for their turn, and every call of the connection waits with them: with 64 calls
// in flight on eight cores, 19 of a call's 22 ms went by outside its handler while a core in
// four stood idle. Below eight, one core is more than those threads need.
constexpr size_t kCoresPerSpare = 8;

int& At(std::vector<int>& counts, int core) {
  if (counts.size() <= static_cast<size_t>(core)) counts.resize(static_cast<size_t>(core) + 1);
  return counts[static_cast<size_t>(core)];
}

}  // namespace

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
  // What the host lets the process use, as gRPC's thread inherited it: a worker keeps to one
  // core, and the threads it starts begin on the cores it was placed for.
  const base::CoreMask callers = base::CoreMask::OfThisThread();
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    ended = TakeEnded();
    if (!idle_.empty()) {
      Worker* worker = PickIdle();
      if (worker->core >= 0) ++At(busy_, worker->core);
      worker->callers = callers;
      worker->work = std::move(work);
      worker->wake.notify_one();
      work = nullptr;
    } else {
      Worker& worker = workers_.emplace_back();
      worker.callers = callers;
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

CallWorkers::Worker* CallWorkers::PickIdle() {
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
    Worker* worker = *it;
    if (worker->core < 0 || At(busy_, worker->core) == 0) {
      idle_.erase(std::next(it).base());
      return worker;
    }
  }
  Worker* worker = idle_.back();
  idle_.pop_back();
  return worker;
}

void CallWorkers::TakeCore(Worker& worker, const base::CoreMask& process) {
  // Between equals, the core the thread runs on now, then the ones after it: where the system
  // placed it, and not core 0 for the first thread of every process.
  std::vector<int> cores = process.List();
  cores.resize(cores.size() - cores.size() / kCoresPerSpare);
  const int now = sched_getcpu();
  const size_t from =
      static_cast<size_t>(std::lower_bound(cores.begin(), cores.end(), now) - cores.begin()) %
      cores.size();
  int best = -1;
  for (size_t i = 0; i < cores.size(); ++i) {
    const int core = cores[(from + i) % cores.size()];
    if (best < 0 || At(busy_, core) < At(busy_, best) ||
        (At(busy_, core) == At(busy_, best) &&
         At(threads_by_core_, core) < At(threads_by_core_, best))) {
      best = core;
    }
  }
  worker.core = best;
  ++At(threads_by_core_, best);
  if (worker.work) ++At(busy_, best);
}

void CallWorkers::GiveBackCore(Worker& worker) {
  if (worker.core < 0) return;
  --At(threads_by_core_, worker.core);
  if (worker.work) --At(busy_, worker.core);
  worker.core = -1;
}

void CallWorkers::Place(Worker& worker, std::unique_lock<std::mutex>& lock) {
  GiveBackCore(worker);
  worker.placed_for = worker.callers;
  // Only this thread writes placed_for: safe to read with the lock let go.
  const base::CoreMask& cores = worker.placed_for;
  if (cores.Count() > 1) TakeCore(worker, cores);
  const int core = worker.core;
  lock.unlock();
  const bool kept = core >= 0 && base::KeepThisThreadTo(core, cores);
  if (!kept) base::KeepToNoCore(cores);
  lock.lock();
  if (!kept) GiveBackCore(worker);
}

void CallWorkers::Serve(Worker& worker) {
  // Named for what it does rather than after the gRPC thread that started it.
  pthread_setname_np(pthread_self(), "call-worker");
  std::unique_lock lock(mu_);
  for (;;) {
    if (worker.work) {
      if (!(worker.callers == worker.placed_for)) Place(worker, lock);
      std::function<void()> work = std::move(worker.work);
      worker.work = nullptr;
      lock.unlock();
      work();
      // The work's captures go before the thread counts as idle again.
      work = nullptr;
      base::ReturnToCore();
      lock.lock();
      if (worker.core >= 0) --At(busy_, worker.core);
      continue;
    }
    if (stopping_) return;
    idle_.push_back(&worker);
    worker.wake.wait_for(lock, idle_limit_, [&] { return worker.work || stopping_; });
    if (!worker.work) {
      // Timed out or stopping; either way not to be handed work any more.
      idle_.erase(std::find(idle_.begin(), idle_.end(), &worker));
      worker.ended = true;
      GiveBackCore(worker);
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
