/*
 * Keeps one serving status per service name and answers the Check, List and Watch calls from that
 * table. Set stores the status under mu_, then raises a generation count under watch_mu_ and wakes
 * the watchers. A Watch call notes the count, reads the table, sends the status if it differs from
 * the last one sent, and waits until the count moves, the table shuts down or its caller leaves.
 */
#include "internal/processprotocol/health.h"

#include <chrono>
#include <mutex>

#include "genproto/pluginv2/health.grpc.pb.h"

namespace internal::processprotocol {

namespace health = grpc::health::v1;

namespace {
// How often a Watch call looks whether its caller went away.
constexpr auto kCancelPoll = std::chrono::milliseconds(20);
}  // namespace

void HealthStatuses::Set(const std::string& service, ServingStatus status) {
  {
    std::unique_lock lock(mu_);
    statuses_[service] = status;
  }
  // Raised only after the status is stored, so a watcher that sees the new count reads the new
  // status or a later one.
  std::lock_guard<base::Mutex> lock(watch_mu_);
  ++generation_;
  changed_.notify_all();
}

std::optional<HealthStatuses::ServingStatus> HealthStatuses::Get(const std::string& service) const {
  std::shared_lock lock(mu_);
  auto it = statuses_.find(service);
  if (it == statuses_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, HealthStatuses::ServingStatus> HealthStatuses::All() const {
  std::shared_lock lock(mu_);
  return statuses_;
}

void HealthStatuses::Shutdown() {
  std::lock_guard<base::Mutex> lock(watch_mu_);
  // Stays set: a Watch call that begins afterwards still sends one status and then ends.
  shutdown_ = true;
  changed_.notify_all();
}

class HealthService : public health::Health::Service {
 public:
  HealthService(HealthStatuses& table, const CallGate& gate) : table_(table), gate_(gate) {}

  grpc::Status Check(grpc::ServerContext* sc, const health::HealthCheckRequest* req,
                     health::HealthCheckResponse* resp) override {
    return gate_.RunStatus(*sc, [&](const base::Context&) {
      auto status = table_.Get(req->service());
      if (!status) return grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service");
      resp->set_status(*status);
      return grpc::Status::OK;
    });
  }

  grpc::Status List(grpc::ServerContext* sc, const health::HealthListRequest*,
                    health::HealthListResponse* resp) override {
    return gate_.RunStatus(*sc, [&](const base::Context&) {
      for (const auto& [name, status] : table_.All()) {
        (*resp->mutable_statuses())[name].set_status(status);
      }
      return grpc::Status::OK;
    });
  }

  grpc::Status Watch(grpc::ServerContext* sc, const health::HealthCheckRequest* req,
                     grpc::ServerWriter<health::HealthCheckResponse>* writer) override {
    return gate_.RunStatus(*sc, [&](const base::Context& ctx) {
      std::optional<HealthStatuses::ServingStatus> last;
      for (;;) {
        uint64_t seen;
        {
          std::lock_guard<base::Mutex> lock(table_.watch_mu_);
          // Read before the status: a Set that lands in between leaves the count different from
          // `seen`, so the loop reads the table again instead of sleeping through the change.
          seen = table_.generation_;
        }
        auto current =
            table_.Get(req->service()).value_or(health::HealthCheckResponse::SERVICE_UNKNOWN);
        // Setting the same status again moves the count but sends nothing.
        if (!last || *last != current) {
          health::HealthCheckResponse resp;
          resp.set_status(current);
          if (!writer->Write(resp)) {
            return grpc::Status(grpc::StatusCode::CANCELLED, "Stream has ended.");
          }
          last = current;
        }
        std::unique_lock<base::Mutex> lock(table_.watch_mu_);
        for (;;) {
          if (table_.shutdown_ || sc->IsCancelled() || ctx.Done()) {
            return grpc::Status(grpc::StatusCode::CANCELLED, "Stream has ended.");
          }
          if (table_.generation_ != seen) break;
          // A caller going away does not notify changed_, so the wait ends after 20 ms at the
          // latest to repeat the checks above. It releases watch_mu_ meanwhile, which lets Set in.
          table_.changed_.wait_for(lock, kCancelPoll);
        }
      }
    });
  }

 private:
  HealthStatuses& table_;
  const CallGate& gate_;
};

std::unique_ptr<grpc::Service> HealthStatuses::NewService(const CallGate& gate) {
  return std::make_unique<HealthService>(*this, gate);
}

}  // namespace internal::processprotocol
