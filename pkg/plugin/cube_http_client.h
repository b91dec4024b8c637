// The HTTP client a data source reaches Cube with, made from its settings when the instance is
// created: the secure SOCKS proxy when the settings enable it, the TLS options (private
// authority, client certificate, server name, skip-verify), the custom headers and the dial,
// TLS-handshake, keep-alive and idle limits; no overall time-out, since the request's deadline
// is the only limit of a Cube load. HAR capture and the outgoing-request metrics see every
// request; no other middleware of the request context is applied.
#pragma once

#include "backend/common.h"
#include "backend/httpclient/options.h"
#include "backend/httpclient/round_tripper.h"
#include "base/context.h"
#include "base/result.h"

namespace pkg::plugin {

// The client options the settings give a Cube client (their error when they do not read).
base::Result<backend::httpclient::Options> cubeHTTPClientOptions(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings);

// When the settings or the host's proxy configuration cannot be used, every request fails
// with "invalid HTTP client settings: " and the reason, and nothing is sent.
backend::httpclient::RoundTripperPtr newCubeHTTPClient(
    const base::Context& ctx, const backend::DataSourceInstanceSettings& settings);

}  // namespace pkg::plugin
