// Frees large query answers on a thread of its own once their reply is made: a frame of a
// million rows takes some 15 ms to free, which the reply would otherwise wait for.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/data.h"

namespace backend {

class AnswerReleaser {
 public:
  AnswerReleaser() = default;
  AnswerReleaser(const AnswerReleaser&) = delete;
  AnswerReleaser& operator=(const AnswerReleaser&) = delete;
  // Frees what is still queued, then joins the thread.
  ~AnswerReleaser();

  // Frees the answer on the releaser's thread, started with the first answer; here where no
  // thread can be had.
  void Release(std::unique_ptr<QueryDataResponse> answer);

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<QueryDataResponse>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace backend
