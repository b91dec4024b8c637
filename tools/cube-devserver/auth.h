// Checks a request's credentials the way a Cube deployment does: an HS256 token signed with the
// configured secret (signature and expiry verified), a configured API key, or nothing at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tools::cube_devserver {

struct AuthConfig {
  std::string api_secret;  // tokens must be signed with it
  std::string api_key;     // accepted as is
};

struct AuthOutcome {
  int status = 200;  // 200, or 401 / 403 with the error text
  std::string error;
};

// Checks the Authorization header value ("Bearer <credential>" or the bare credential) at the
// given instant. Without a configured secret or key every request passes.
AuthOutcome CheckAuthorization(const AuthConfig& config, std::string_view header,
                               int64_t now_seconds);

// An HS256 token for the secret with these claims: for tests and local tools.
std::string SignToken(std::string_view secret, std::string_view claims_json);

}  // namespace tools::cube_devserver
