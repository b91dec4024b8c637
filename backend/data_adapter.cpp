#include "backend/data_adapter.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "backend/chunked_data_writer.h"
#include "backend/convert_from_protobuf.h"
#include "backend/convert_to_protobuf.h"
#include "backend/error_source_details.h"
#include "backend/request_status.h"

namespace backend {

namespace {

// Answers of this many cells are freed beside the reply.
constexpr int64_t kReleaseAsideCells = 200000;

int64_t Cells(const QueryDataResponse& resp) {
  int64_t cells = 0;
  for (const auto& [ref_id, r] : resp.Responses) {
    for (const auto& frame : r.Frames) {
      if (frame) cells += int64_t{frame->Rows()} * static_cast<int64_t>(frame->Fields.size());
    }
  }
  return cells;
}

// Frees answers once their reply is made, on a thread of its own: a frame of a million rows
// takes some 15 ms to free, which the reply would otherwise wait for. One thread for the process,
// joined when the process ends, so nothing is freed while the process's own state goes.
class Releaser {
 public:
  static Releaser& Get() {
    static Releaser releaser;
    return releaser;
  }

  void Release(std::unique_ptr<QueryDataResponse> resp) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { Run(); });
      } catch (const std::system_error&) {
        lock.unlock();
        return;  // no thread to be had: freed here
      }
    }
    queue_.push_back(std::move(resp));
    lock.unlock();
    wake_.notify_one();
  }

  ~Releaser() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::unique_ptr<QueryDataResponse> next = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      next.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<QueryDataResponse>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

base::Result<pluginv2::QueryDataResponse> DataAdapter::QueryData(
    const base::Context& ctx, const pluginv2::QueryDataRequest& req) {
  auto converted = QueryDataRequestFromProto(req);
  if (!converted.ok()) return converted.error();
  auto result = queryDataHandler_->QueryData(ctx, *converted);
  if (!result.ok()) return WithErrorSourceDetail(result.error());
  if (!*result) return base::NewError(std::string(kNilResponseError));
  auto reply = QueryDataResponseToProto(**result, converted->Format);
  if (Cells(**result) >= kReleaseAsideCells) Releaser::Get().Release(std::move(*result));
  return reply;
}

base::Error DataAdapter::QueryChunkedData(
    const base::Context& ctx, const pluginv2::QueryChunkedDataRequest& req,
    grpcplugin::ServerStream<pluginv2::QueryChunkedDataResponse>& stream) {
  if (!queryChunkedDataHandler_) {
    pluginv2::QueryChunkedDataResponse reply;
    reply.set_status(501);
    return stream.Send(reply);
  }
  auto converted = QueryChunkedDataRequestFromProto(req);
  if (!converted.ok()) return converted.error();
  ChunkedDataStreamWriter writer(converted->Format, stream);
  return WithErrorSourceDetail(queryChunkedDataHandler_->QueryChunkedData(ctx, *converted, writer));
}

}  // namespace backend
