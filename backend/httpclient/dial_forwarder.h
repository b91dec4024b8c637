// Hands connections that a dialer opened to libcurl, which connects its sockets itself: libcurl
// connects to a loopback listener of the client, and each accepted connection is joined to the
// dialled one that waits for it, matched by the loopback port the socket for libcurl was bound
// to. Two threads per joined connection copy the bytes until both directions have ended.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "base/result.h"
#include "base/unique_fd.h"

namespace backend::httpclient {

class DialForwarder {
 public:
  DialForwarder();
  ~DialForwarder();
  DialForwarder(const DialForwarder&) = delete;
  DialForwarder& operator=(const DialForwarder&) = delete;

  // The port libcurl must connect to (127.0.0.1).
  uint16_t port() const { return port_; }
  // A socket for libcurl, bound to a loopback port of its own and not yet connected; the
  // connection libcurl opens with it to port() carries the dialled connection's bytes.
  base::Result<int> Expect(base::UniqueFd dialled);

 private:
  void Accept();

  base::UniqueFd listener_;
  base::UniqueFd wake_read_;
  base::UniqueFd wake_write_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::map<uint16_t, base::UniqueFd> waiting_;  // by the local port of libcurl's socket
  std::thread thread_;
};

}  // namespace backend::httpclient
