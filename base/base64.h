// Base64 of RFC 4648 with the standard alphabet and padding, for texts that carry bytes
// (HAR bodies, basic authentication).
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view bytes);

}  // namespace base
