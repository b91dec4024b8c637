/*
 * Stores call metadata in a context and reads it back, both through one key object that is private
 * to this file.
 */
#include "base/metadata.h"

#include "base/strings.h"

namespace base {

namespace {
const ContextKey<IncomingMetadata> kIncomingMetadataKey;
}  // namespace

std::vector<std::string_view> IncomingMetadata::Get(std::string_view key) const {
  std::vector<std::string_view> out;
  // Bound by reference because the returned views point into entries; they must not outlive it.
  for (const auto& [k, v] : entries) {
    if (EqualFold(k, key)) out.push_back(v);
  }
  return out;
}

Context WithIncomingMetadata(const Context& ctx, IncomingMetadata md) {
  return ctx.WithValue(kIncomingMetadataKey, std::move(md));
}

const IncomingMetadata* IncomingMetadataFromContext(const Context& ctx) {
  return ctx.Value(kIncomingMetadataKey);
}

}  // namespace base
