// The metadata of the incoming remote call, as the serving layer puts it into the request
// context: keys in lower case, values in the order they arrived.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace base {

struct IncomingMetadata {
  std::vector<std::pair<std::string, std::string>> entries;

  // Every value under key; the key is matched without regard to case.
  std::vector<std::string_view> Get(std::string_view key) const;
};

Context WithIncomingMetadata(const Context& ctx, IncomingMetadata md);
// The incoming metadata of the call, or null outside a call.
const IncomingMetadata* IncomingMetadataFromContext(const Context& ctx);

}  // namespace base
