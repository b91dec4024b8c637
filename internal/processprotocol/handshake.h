// The handshake between host and plugin: the fixed configuration the plugin offers, the choice
// of the application protocol version from the host's list, and the one line that tells the host
// where to connect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace internal::processprotocol {

// The core protocol version of the process protocol itself.
inline constexpr int kCoreProtocolVersion = 1;

struct HandshakeConfig {
  // The application protocol version offered when a plugin serves a single version.
  int protocol_version = 0;
  // The environment variable that the host sets, and the value it must hold.
  std::string magic_cookie_key;
  std::string magic_cookie_value;
};

struct VersionChoice {
  int version = 0;
  // The pieces of the host's list that are not decimal integers, in order.
  std::vector<std::string> invalid_pieces;
};

// Picks the highest of `offered` (non-empty) that the host lists in `host_list` (the text of
// PLUGIN_PROTOCOL_VERSIONS, comma separated), or the lowest offered version when none matches.
VersionChoice NegotiateVersion(std::string_view host_list, std::vector<int> offered);

struct HandshakeLine {
  int app_version = 0;
  std::string network;   // "unix"
  std::string address;   // the socket path
  std::string protocol;  // "grpc"
  // Base64 of the server certificate's DER bytes (no padding), empty without TLS.
  std::string server_cert;
  // Written as a seventh field "true" when the host announced multiplexing support.
  bool multiplex_field = false;
};

// The line without its newline: "%d|%d|%s|%s|%s|%s", then "|true" when multiplex_field is set.
std::string FormatHandshakeLine(const HandshakeLine& line);

}  // namespace internal::processprotocol
