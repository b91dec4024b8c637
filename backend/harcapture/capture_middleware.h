// The outgoing-request middleware "sdk-har-capture": records every exchange of the requests it
// wraps into a capture buffer, and hands request and answer on unchanged.
#pragma once

#include <memory>
#include <string_view>

#include "backend/harcapture/buffer.h"
#include "backend/httpclient/middleware.h"

namespace backend::harcapture {

inline constexpr std::string_view kMiddlewareName = "sdk-har-capture";

httpclient::MiddlewarePtr Middleware(std::shared_ptr<Buffer> buffer);

}  // namespace backend::harcapture
