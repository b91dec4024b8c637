#include "backend/tracing/grpc_metadata_carrier.h"

#include <algorithm>

#include "backend/tracing/global.h"
#include "base/strings.h"

namespace backend::tracing {

namespace {

// What gRPC accepts in a metadata key: lower-case letters, digits, "-", "_" and "."; names
// ending in "-bin" carry binary values and are not ours to write.
bool ValidKey(std::string_view key) {
  if (key.empty() || key.ends_with("-bin") || key.starts_with("grpc-")) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
  });
}

// Printable ASCII, blanks included.
bool ValidValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

}  // namespace

std::vector<std::string> IncomingMetadataCarrier::Values(std::string_view key) const {
  std::vector<std::string> out;
  // gRPC keys arrive in lower case.
  std::string lower = base::ToLower(key);
  auto [begin, end] = md_.equal_range(grpc::string_ref(lower));
  for (auto it = begin; it != end; ++it) out.emplace_back(it->second.data(), it->second.size());
  return out;
}

std::vector<std::string> IncomingMetadataCarrier::Keys() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : md_) {
    if (out.empty() || out.back() != std::string_view(k.data(), k.size())) {
      out.emplace_back(k.data(), k.size());
    }
  }
  return out;
}

void ClientMetadataCarrier::Set(std::string_view key, std::string_view value) {
  std::string lower = base::ToLower(key);
  if (!ValidKey(lower) || !ValidValue(value)) return;
  call_.AddMetadata(lower, std::string(value));
}

void InjectMetadata(const base::Context& ctx, grpc::ClientContext& call) {
  ClientMetadataCarrier carrier(call);
  GetTextMapPropagator()->Inject(ctx, carrier);
}

}  // namespace backend::tracing
