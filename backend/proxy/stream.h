// A connected byte stream to the proxy (a TCP socket, or a TLS session over one) whose reads and
// writes end at the dial's deadline or as soon as the request context ends, for the short
// exchanges of a dial; and the hand-over of the finished stream as a plain socket.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace backend::proxy {

// A failed network operation: "dial tcp 127.0.0.1:1080: connect: connection refused",
// "socks connect tcp proxy:1080->cube:4000: EOF". A time-out of its cause is its own.
class NetOpError : public base::ErrorValue {
 public:
  NetOpError(std::string op, std::string addr, base::Error cause)
      : op_(std::move(op)), addr_(std::move(addr)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override { return {cause_}; }
  uint32_t Traits() const override;
  std::string_view TypeName() const override { return "*net.OpError"; }

 private:
  std::string op_;
  std::string addr_;
  base::Error cause_;
};

struct SSLDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SSLCtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SSLPtr = std::unique_ptr<SSL, SSLDeleter>;
using SSLCtxPtr = std::shared_ptr<SSL_CTX>;

class Stream {
 public:
  // Bound to the context and to a deadline for the whole exchange.
  Stream(base::Context ctx, base::SteadyClock::time_point deadline, base::UniqueFd fd);

  // Connects to host:port with TCP keep-alive probes after keep_alive of silence (none when 0).
  static base::Result<Stream> DialTCP(const base::Context& ctx,
                                      base::SteadyClock::time_point deadline, std::string_view addr,
                                      base::Duration keep_alive);

  // Runs the TLS handshake; from then on reads and writes go through the session.
  base::Error StartTLS(const SSLCtxPtr& tls, std::string_view server_name);
  base::Error WriteAll(std::string_view data);
  base::Error ReadFull(uint8_t* buf, size_t n);

  // The plain byte stream as a connected socket: the TCP socket itself, or one end of a local
  // socket pair whose other end a thread of its own relays through the TLS session until
  // either side closes. The socket is in blocking mode.
  base::Result<base::UniqueFd> Detach() &&;

 private:
  // Waits until the socket is ready for the events; the deadline's or the context's error.
  base::Error Wait(short events);
  base::Error TLSError(int ret, std::string_view what);

  base::Context ctx_;
  base::SteadyClock::time_point deadline_;
  base::UniqueFd fd_;
  SSLCtxPtr tls_ctx_;
  SSLPtr ssl_;
};

// "connection refused", as network errors print a system error.
std::string ErrnoText(int err);
// "i/o timeout", with the network-error and time-out traits.
base::Error TimeoutError();

}  // namespace backend::proxy
