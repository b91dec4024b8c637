// The HTTP client of the data source: sends requests with libcurl, bound to each request's
// context (a cancellation or a passed deadline aborts the transfer in flight, and is the only
// time limit), reusing connections across the requests of one client, verifying TLS against the
// system's trust store, and always reading the whole answer.
#pragma once

#include <memory>

#include "backend/httpclient/round_tripper.h"

namespace backend::httpclient {

class Client : public RoundTripper {
 public:
  Client();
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
  std::unique_ptr<Shared> shared_;
};

}  // namespace backend::httpclient
