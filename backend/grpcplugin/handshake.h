// The handshake this plugin offers its host: application protocol version 2 and the magic
// cookie that the host sets when it starts a plugin (the stand-in host of the tests sets the
// same one).
#pragma once

#include "internal/processprotocol/handshake.h"

namespace backend::grpcplugin {

inline constexpr int kProtocolVersion = 2;
inline constexpr const char* kMagicCookieKey = "ORVANE_PLUGIN_MAGIC";
inline constexpr const char* kMagicCookieValue = "datasource";

inline internal::processprotocol::HandshakeConfig Handshake() {
  return {kProtocolVersion, kMagicCookieKey, kMagicCookieValue};
}

}  // namespace backend::grpcplugin
