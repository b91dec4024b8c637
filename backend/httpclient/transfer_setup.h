// What the transport options of a client make of one libcurl transfer: connections opened by
// the client's dialer and handed to libcurl as connected sockets, the TLS settings toward the
// server, the expected server name and the time limits. Lives as long as the transfer.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "backend/httpclient/dial_forwarder.h"
#include "backend/httpclient/transport.h"
#include "backend/httpclient/url.h"
#include "base/context.h"
#include "base/error.h"

namespace backend::httpclient {

class TransferSetup {
 public:
  // forwarder joins dialled connections to libcurl's; it is needed when the options dial.
  TransferSetup(const TransportOptions& opts, DialForwarder* forwarder, const base::Context& ctx,
                const URL& url);
  TransferSetup(const TransferSetup&) = delete;
  TransferSetup& operator=(const TransferSetup&) = delete;

  // Header lines the transfer must send beside the caller's ("Host: ..." when the address
  // names another server than the one dialled).
  const std::vector<std::string>& extra_headers() const { return extra_headers_; }
  // Sets the options on the handle, after the client's own.
  void Apply(CURL* h);
  // The dialer's failure, when the connection failed there.
  const base::Error& dial_error() const { return dial_error_; }

 private:
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);

  const TransportOptions& opts_;
  DialForwarder* forwarder_;
  base::Context ctx_;
  std::string target_;  // host:port the connection is for
  std::string url_;     // the address libcurl is given
  std::vector<std::string> extra_headers_;
  struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };
  std::unique_ptr<curl_slist, SlistDeleter> connect_to_;
  base::Error dial_error_;
};

}  // namespace backend::httpclient
