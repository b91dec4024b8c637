// What a data source is made with: the seams through which tests point it at local servers,
// steer its retries and clock and watch what it sends. Normal operation takes every default.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backend/httpclient/round_tripper.h"
#include "backend/log/logger.h"
#include "base/time.h"

namespace pkg::plugin {

struct DatasourceOptions {
  // Replaces the configured URL when non-empty.
  std::string BaseURL{};
  // Replaces the "networkErrorRetries" setting when present.
  std::optional<int64_t> maxNetworkRetries{};
  // First retry delay; zero selects 500 ms.
  base::Duration networkRetryBackoffBase{0};
  // The wall clock that token lifetimes are measured with.
  std::function<base::Time()> clock = base::Now;
  // Where the data source's records go: the process-wide logger.
  backend::log::Logger logger = backend::log::Default();
  // Sends every request to Cube. Null selects a client of the instance's own, so the requests
  // of a data source reuse its connections.
  backend::httpclient::RoundTripperPtr httpClient{};
};

}  // namespace pkg::plugin
