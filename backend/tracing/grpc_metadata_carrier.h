// gRPC call metadata as propagation carriers: the metadata a server call received, which the
// propagator reads the caller's span from, and the metadata of an outgoing call, which it writes
// the current span into.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/string_ref.h>

#include <map>

#include "backend/tracing/propagation.h"

namespace backend::tracing {

// Read only: Set does nothing.
class IncomingMetadataCarrier final : public TextMapCarrier {
 public:
  using Metadata = std::multimap<grpc::string_ref, grpc::string_ref>;
  explicit IncomingMetadataCarrier(const Metadata& md) : md_(md) {}
  std::vector<std::string> Values(std::string_view key) const override;
  std::vector<std::string> Keys() const override;
  void Set(std::string_view, std::string_view) override {}

 private:
  const Metadata& md_;
};

// Write only: what was set cannot be read back from a client context. Keys are written in lower
// case; a key or value that gRPC would refuse (a baggage key with a blank, say) is left out, so
// that it cannot fail the call.
class ClientMetadataCarrier final : public TextMapCarrier {
 public:
  explicit ClientMetadataCarrier(grpc::ClientContext& call) : call_(call) {}
  std::vector<std::string> Values(std::string_view) const override { return {}; }
  std::vector<std::string> Keys() const override { return {}; }
  void Set(std::string_view key, std::string_view value) override;

 private:
  grpc::ClientContext& call_;
};

// Writes the context's trace context and baggage into the call's metadata with the process-wide
// propagator.
void InjectMetadata(const base::Context& ctx, grpc::ClientContext& call);

}  // namespace backend::tracing
