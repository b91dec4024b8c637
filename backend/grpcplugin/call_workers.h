// The threads that run the handlers of the calls the server announces through callbacks. gRPC's
// own threads announce them and must not wait for a handler; a thread of this set that has just
// finished a call takes the next one, warm, rather than a thread started for it.
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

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
  // so no work waits for other work. Where no thread can be started, work runs here. Work must
  // not throw: it ends the process.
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
  };
  void Serve(Worker& worker);
  // Forgets the threads that ended on their own. Under mu_; returns them for joining outside it.
  std::vector<std::thread> TakeEnded();

  const base::Duration idle_limit_;
  // Plain std locks: waiting here for work is being idle, not blocking, and stays out of the
  // blocking profile that base::Mutex feeds.
  mutable std::mutex mu_;
  std::list<Worker> workers_;
  // The idle ones, the one idle the shortest last.
  std::vector<Worker*> idle_;
  bool stopping_ = false;
};

}  // namespace backend::grpcplugin
