/*
 * Signs and verifies the tokens that guard requests. Both directions share the base64url coder and
 * the HMAC-SHA256 helper, so a token from SignToken passes CheckAuthorization under the same
 * secret, provided its claims are a JSON object without a past or non-numeric exp. The check tries
 * the plain key first, then splits the token, checks algorithm and signature, and reads the claims
 * last.
 */
#include "tools/cube-devserver/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <optional>

#include "base/json_value.h"
#include "base/strings.h"

namespace tools::cube_devserver {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64URLEncode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[acc >> bits & 63];
    }
  }
  // Left-over bits are filled with zeros on the right and no '=' is added. The single byte 0x41
  // gives 'Q' for its top six bits, then the remaining 01 becomes 010000, again 'Q'.
  if (bits > 0) out += kAlphabet[acc << (6 - bits) & 63];
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    // The search length of 64 leaves out the array's terminating NUL, so a NUL byte is refused
    // like '=' or another foreign character.
    const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
    if (p == nullptr) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  return out;
}

std::string Mac(std::string_view secret, std::string_view input) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

AuthOutcome Reject(int status, std::string error) { return AuthOutcome{status, std::move(error)}; }

}  // namespace

std::string SignToken(std::string_view secret, std::string_view claims_json) {
  std::string input =
      Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64URLEncode(claims_json);
  return input + "." + Base64URLEncode(Mac(secret, input));
}

AuthOutcome CheckAuthorization(const AuthConfig& config, std::string_view header,
                               int64_t now_seconds) {
  if (config.api_secret.empty() && config.api_key.empty()) return {};
  if (header.empty()) return Reject(401, "Authorization header isn't set");
  std::string_view credential = base::TrimSpace(header);
  if (credential.size() > 7 && base::EqualFold(credential.substr(0, 7), "bearer ")) {
    credential = base::TrimSpace(credential.substr(7));
  }
  if (!config.api_key.empty() && ConstantTimeEqual(credential, config.api_key)) return {};
  // A failed key match ends here when there is no secret; going on would verify tokens against an
  // empty HMAC key.
  if (config.api_secret.empty()) return Reject(403, "Invalid API key");

  size_t first = credential.find('.');
  // Further dots stay in the third part, where decoding refuses them.
  size_t second = first == std::string_view::npos ? first : credential.find('.', first + 1);
  if (second == std::string_view::npos) return Reject(403, "Invalid token");
  auto header_json = Base64URLDecode(credential.substr(0, first));
  auto claims_json = Base64URLDecode(credential.substr(first + 1, second - first - 1));
  auto signature = Base64URLDecode(credential.substr(second + 1));
  if (!header_json || !claims_json || !signature) return Reject(403, "Invalid token");
  auto token_header = base::json::Parse(*header_json);
  if (!token_header.ok() || !token_header->is_object()) return Reject(403, "Invalid token");
  const base::json::Value* alg = token_header->Find("alg");
  if (alg == nullptr || !alg->is_string() || alg->as_string() != "HS256") {
    return Reject(403, "Invalid token: unsupported algorithm");
  }
  // The MAC covers the encoded text as received, up to the second dot, so nothing is re-encoded.
  // Claims are parsed only after this passes.
  if (!ConstantTimeEqual(*signature, Mac(config.api_secret, credential.substr(0, second)))) {
    return Reject(403, "Invalid token: invalid signature");
  }
  auto claims = base::json::Parse(*claims_json);
  if (!claims.ok() || !claims->is_object()) return Reject(403, "Invalid token");
  if (const base::json::Value* exp = claims->Find("exp")) {
    // exp is optional, and its own second already counts as expired: exp 1000 fails at now 1000
    // and passes at 999.
    if (!exp->is_number() || exp->as_number() <= static_cast<double>(now_seconds)) {
      return Reject(403, "Invalid token: jwt expired");
    }
  }
  return {};
}

}  // namespace tools::cube_devserver
