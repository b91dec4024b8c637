// The broker through which host and plugin would agree on further connections. This plugin
// opens none itself, so the broker keeps the host's stream open and holds what the host sends
// in its pending tables until a listener or dial would take it.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/time.h"
#include "genproto/pluginv2/grpc_broker.pb.h"
#include "internal/processprotocol/call_gate.h"

namespace internal::processprotocol {

class Broker {
 public:
  // Client-side entries are dropped this long after their message arrived.
  static constexpr base::Duration kClientEntryExpiry = std::chrono::seconds(5);

  explicit Broker(base::Duration client_entry_expiry = kClientEntryExpiry);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // A message from the host: a knock (knock set, ack unset) waits for a server-side listener of
  // its service ID, anything else for a client-side dial. An entry holds one message; further
  // ones are dropped while it is full.
  void Receive(const plugin::ConnInfo& info);
  // Also hands every knock's service ID to `handler`, which routes the host's next connection
  // (a multiplexed session's next stream) to that ID's listener. Set before serving starts.
  void OnKnock(std::function<void(uint32_t service_id)> handler);
  // Queues a message for the host's stream; "broker closed" once the broker is closed.
  base::Error Send(const plugin::ConnInfo& info);
  // The next queued message for the host, waiting up to `wait`; nothing when none came in time
  // or the broker is closed.
  std::optional<plugin::ConnInfo> NextOutgoing(base::Duration wait);
  // Takes the pending message of a server-side listener or of a client-side dial.
  std::optional<plugin::ConnInfo> TakeServerPending(uint32_t service_id);
  std::optional<plugin::ConnInfo> TakeClientPending(uint32_t service_id);

  void Close();
  bool closed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The broker's StartStream service: what the host sends goes to the broker, what the broker
// queues goes to the host. When the host's side ends, the broker closes.
std::unique_ptr<grpc::Service> NewBrokerService(Broker& broker, const CallGate& gate);

}  // namespace internal::processprotocol
