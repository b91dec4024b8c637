#include "internal/processprotocol/broker.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/mutex.h"
#include "base/timer.h"
#include "genproto/pluginv2/grpc_broker.grpc.pb.h"

namespace internal::processprotocol {

struct Broker::State {
  // A separate heap object gives each entry an identity, which the expiry timer compares. An empty
  // `message` means that the slot is free for the next one.
  struct Pending {
    std::optional<plugin::ConnInfo> message;
  };

  base::Duration client_expiry;
  mutable base::Mutex mu;
  base::CondVar cv;
  bool closed = false;
  std::deque<plugin::ConnInfo> outgoing;
  std::map<uint32_t, std::shared_ptr<Pending>> server_pending;
  std::map<uint32_t, std::shared_ptr<Pending>> client_pending;
  std::function<void(uint32_t)> on_knock;
};

Broker::Broker(base::Duration client_entry_expiry) : state_(std::make_shared<State>()) {
  state_->client_expiry = client_entry_expiry;
}

Broker::~Broker() { Close(); }

void Broker::Receive(const plugin::ConnInfo& info) {
  const bool knock = info.has_knock() && info.knock().knock() && !info.knock().ack();
  std::shared_ptr<State::Pending> entry;
  std::function<void(uint32_t)> on_knock;
  {
    std::lock_guard<base::Mutex> lock(state_->mu);
    auto& table = knock ? state_->server_pending : state_->client_pending;
    auto& slot = table[info.service_id()];
    if (!slot) slot = std::make_shared<State::Pending>();
    entry = slot;
    if (!entry->message) entry->message = info;
    if (knock) on_knock = state_->on_knock;
  }
  if (knock) {
    if (on_knock) on_knock(info.service_id());
    return;
  }
  // A dial that nobody takes must not pin its entry forever.
  std::weak_ptr<State> weak = state_;
  uint32_t id = info.service_id();
  base::AfterFunc(state_->client_expiry, [weak, id, entry] {
    auto state = weak.lock();
    if (!state) return;
    std::lock_guard<base::Mutex> lock(state->mu);
    auto it = state->client_pending.find(id);
    if (it != state->client_pending.end() && it->second == entry) state->client_pending.erase(it);
  });
}

void Broker::OnKnock(std::function<void(uint32_t service_id)> handler) {
  std::lock_guard<base::Mutex> lock(state_->mu);
  state_->on_knock = std::move(handler);
}

base::Error Broker::Send(const plugin::ConnInfo& info) {
  std::lock_guard<base::Mutex> lock(state_->mu);
  if (state_->closed) return base::NewError("broker closed");
  state_->outgoing.push_back(info);
  state_->cv.notify_all();
  return {};
}

std::optional<plugin::ConnInfo> Broker::NextOutgoing(base::Duration wait) {
  std::unique_lock<base::Mutex> lock(state_->mu);
  state_->cv.wait_for(lock, wait, [&] { return state_->closed || !state_->outgoing.empty(); });
  if (state_->closed || state_->outgoing.empty()) return std::nullopt;
  plugin::ConnInfo out = std::move(state_->outgoing.front());
  state_->outgoing.pop_front();
  return out;
}

std::optional<plugin::ConnInfo> Broker::TakeServerPending(uint32_t service_id) {
  std::lock_guard<base::Mutex> lock(state_->mu);
  auto it = state_->server_pending.find(service_id);
  if (it == state_->server_pending.end()) return std::nullopt;
  return std::exchange(it->second->message, std::nullopt);
}

std::optional<plugin::ConnInfo> Broker::TakeClientPending(uint32_t service_id) {
  std::lock_guard<base::Mutex> lock(state_->mu);
  auto it = state_->client_pending.find(service_id);
  if (it == state_->client_pending.end()) return std::nullopt;
  auto message = std::move(it->second->message);
  state_->client_pending.erase(it);
  return message;
}

void Broker::Close() {
  std::lock_guard<base::Mutex> lock(state_->mu);
  state_->closed = true;
  state_->outgoing.clear();
  state_->cv.notify_all();
}

bool Broker::closed() const {
  std::lock_guard<base::Mutex> lock(state_->mu);
  return state_->closed;
}

namespace {

class BrokerService : public plugin::GRPCBroker::Service {
 public:
  BrokerService(Broker& broker, const CallGate& gate) : broker_(broker), gate_(gate) {}

  grpc::Status StartStream(
      grpc::ServerContext* sc,
      grpc::ServerReaderWriter<plugin::ConnInfo, plugin::ConnInfo>* stream) override {
    return gate_.RunStatus(*sc, [&](const base::Context&) {
      std::atomic<bool> done{false};
      // gRPC allows one reader and one writer on a stream at the same time, so only this thread
      // writes and only the call's thread reads.
      std::thread sender([&] {
        while (!done.load()) {
          auto next = broker_.NextOutgoing(std::chrono::milliseconds(50));
          if (!next) {
            if (broker_.closed()) return;
            continue;
          }
          if (!stream->Write(*next)) return;
        }
      });
      plugin::ConnInfo info;
      while (stream->Read(&info)) {
        broker_.Receive(info);
      }
      done.store(true);
      // Closing wakes a sender waiting in NextOutgoing. The join must follow before returning,
      // because the sender uses `stream` and `done` by reference.
      broker_.Close();
      sender.join();
      return grpc::Status::OK;
    });
  }

 private:
  // Both are borrowed and must outlive the service.
  Broker& broker_;
  const CallGate& gate_;
};

}  // namespace

std::unique_ptr<grpc::Service> NewBrokerService(Broker& broker, const CallGate& gate) {
  return std::make_unique<BrokerService>(broker, gate);
}

}  // namespace internal::processprotocol
