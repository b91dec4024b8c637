// The headers of an outgoing HTTP request (or an answer) as a propagation carrier.
#pragma once

#include "backend/httpclient/header.h"
#include "backend/tracing/propagation.h"

namespace backend::tracing {

class HeaderCarrier final : public TextMapCarrier {
 public:
  explicit HeaderCarrier(httpclient::Header& header) : header_(header) {}
  std::vector<std::string> Values(std::string_view key) const override {
    return header_.Values(key);
  }
  std::vector<std::string> Keys() const override;
  void Set(std::string_view key, std::string_view value) override { header_.Set(key, value); }

 private:
  httpclient::Header& header_;
};

// Writes the context's trace context and baggage into the headers with the process-wide
// propagator.
void InjectHeaders(const base::Context& ctx, httpclient::Header& header);

}  // namespace backend::tracing
