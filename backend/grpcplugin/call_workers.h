// The threads that run the handlers of the calls the server announces through callbacks. gRPC's
// own threads announce them and must not wait for a handler; a thread of this set that has just
// finished a call takes the next one, warm, rather than a thread started for it. Each thread
// keeps to one core of the process's, so that what it reuses from call to call (the memory its
// allocator hands back, its stack) is still in that core's caches; of every eight cores, one is
// left to gRPC's threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/core_mask.h"
#include "base/time.h"

namespace backend::grpcplugin {

class CallWorkers {
 public:
  // A thread that has waited idle_limit for work ends: warm through a burst of calls and the
  // next ones, gone a little after the calls stop.
  explicit CallWorkers(base::Duration idle_limit = std::chrono::seconds(5));
  // Waits for the work in hand, then ends every thread.
  ~CallWorkers();
  CallWorkers(const CallWorkers&) = delete;
  CallWorkers& operator=(const CallWorkers&) = delete;

  // Starts work at once: on the thread that went idle last, or on a new one when none is idle,
  // so no work waits for other work. Among the idle threads, one whose core no other work holds
  // comes first. Where no thread can be started, work runs here. Work must not throw: it ends
  // the process.
  void Run(std::function<void()> work);

  // Threads alive, idle ones included, and the idle ones.
  size_t Threads() const;
  size_t IdleThreads() const;

 private:
  struct Worker {
    std::condition_variable wake;
    std::function<void()> work;
    std::thread thread;
    bool ended = false;
    // The cores the thread that handed over the work may run on: the process's, as the host
    // sets them, which may change while the process runs.
    base::CoreMask callers;
    // The cores the worker was placed for, and the core of them it keeps to; -1 where there is
    // only one or the system refused.
    base::CoreMask placed_for;
    int core = -1;
  };
  void Serve(Worker& worker);
  // Under mu_, which it lets go meanwhile: keeps the calling thread, the worker's, to a core of
  // worker.callers, or to none.
  void Place(Worker& worker, std::unique_lock<std::mutex>& lock);
  // Under mu_: the core for a worker, the one of `process` (less the cores left to gRPC's
  // threads, its last ones) that the fewest works hold, then the fewest threads.
  void TakeCore(Worker& worker, const base::CoreMask& process);
  // Under mu_: the worker holds its core no more.
  void GiveBackCore(Worker& worker);
  // Under mu_: the idle worker to hand work to.
  Worker* PickIdle();
  // Forgets the threads that ended on their own. Under mu_; returns them for joining outside it.
  std::vector<std::thread> TakeEnded();

  const base::Duration idle_limit_;
  // Plain std locks: waiting here for work is being idle, not blocking, and stays out of the
  // blocking profile that base::Mutex feeds.
  mutable std::mutex mu_;
  std::list<Worker> workers_;
  // The idle ones, the one idle the shortest last.
  std::vector<Worker*> idle_;
  // By core, for the cores that threads keep to: works in hand, and threads alive.
  std::vector<int> busy_;
  std::vector<int> threads_by_core_;
  bool stopping_ = false;
};

}  // namespace backend::grpcplugin
