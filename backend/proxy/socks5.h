// The client side of a SOCKS5 CONNECT (RFC 1928) with user name and password authentication
// (RFC 1929), run over a stream already connected to the proxy, and the outcome codes that the
// secure-proxy metric reports for a dial.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/proxy/stream.h"
#include "base/error.h"

namespace backend::proxy {

struct SocksAuth {
  std::string Username;
  std::string Password;
};

// The standard text of a reply code: "general SOCKS server failure", ..., "unknown code: 9".
std::string SocksReplyText(uint8_t rep);

// Asks the proxy for a connection to host:port (the host is sent as a name, for the proxy to
// resolve, unless it is an IP address). After success the stream carries the tunnelled bytes.
base::Error Socks5Connect(Stream& stream, std::string_view host, uint16_t port,
                          const std::optional<SocksAuth>& auth);

// The outcome code of a dial: "0" for success, "1".."8" for the reply codes, "eof_error",
// "io_timeout_error", "context_canceled_error", the number of an unassigned reply code,
// "socks_unknown_error" for other network failures and "dial_error" for the rest.
std::string DialOutcomeCode(const base::Error& err);

}  // namespace backend::proxy
