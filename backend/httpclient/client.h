// The HTTP client of the data source: sends requests with libcurl, bound to each request's
// context (a cancellation or a passed deadline aborts the transfer in flight, and is the only
// time limit), reusing connections across the requests of one client, verifying TLS against the
// system's trust store, and always reading the whole answer.
#pragma once

#include <cstddef>
#include <memory>

#include "backend/httpclient/round_tripper.h"
#include "backend/httpclient/transport.h"
#include "base/time.h"

namespace backend::httpclient {

// How many idle connections a client keeps, and for how long. Each call has a transfer engine
// of its own while it runs; afterwards the engine, with the one connection it keeps, waits for
// the next call to the same host, unless that host already has idle_per_host waiting or the
// client idle_total. An engine idle for idle_timeout is closed.
struct PoolOptions {
  size_t idle_per_host = 8;
  size_t idle_total = 32;
  base::Duration idle_timeout = std::chrono::seconds(90);
};

class Client : public RoundTripper {
 public:
  explicit Client(PoolOptions pool = {});
  // A client whose connections follow the transport options (a dialer of their own, TLS
  // settings, time limits); their idle time-out and idle counts, when set, are the pool's.
  explicit Client(TransportOptions transport, PoolOptions pool = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer. Any status is an answer; only a transfer that
  // produced none fails, with a URLError whose chain tells what happened (the context's
  // Canceled() or DeadlineExceeded(), a refused connection, a failed name lookup, ...).
  // Safe to call from several threads at once.
  base::Result<Response> Do(const Request& req) const;
  base::Result<Response> RoundTrip(const Request& req) const override { return Do(req); }

 private:
  struct Shared;
  // Shared with the timer that closes idle engines, which must not outlive it.
  std::shared_ptr<Shared> shared_;
};

}  // namespace backend::httpclient
