/*
 * Checks that the settings carry the credential their deployment type needs and puts it on the
 * request. Cloud sends the API key as it is, while self-hosted goes through JWTCache, which signs
 * a token or hands out an earlier one. Both travel as a bearer token. The cache is shared between
 * requests, so its map is reached only under jwtCacheMutex.
 */
#include "pkg/plugin/credentials.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <mutex>

#include "base/format.h"

namespace pkg::plugin {

namespace {

// Goes into the exp claim. With reuse ending at 55 minutes, a token from the cache still has about
// five minutes to run.
constexpr auto kTokenLifetime = std::chrono::hours(1);
// Tokens are renewed a little before Cube would reject them.
constexpr auto kTokenReuse = std::chrono::minutes(55);
constexpr char kTokenSubject[] = "orvane-cube-datasource";

// Base64 in the form JWT asks for: '-' and '_' as the last two symbols and no '=' padding. Three
// bytes become four characters, a remainder of one becomes two and of two becomes three, so a
// 32-byte MAC takes 43.
std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact length: 1 byte gives 6 / 3 = 2, 2 bytes give 10 / 3 = 3, 3 bytes give 14 / 3 = 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The step through unsigned char matters where char is signed: a byte from 0x80 up would
  // otherwise sign-extend and spoil the other bits of v.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    uint32_t v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

// Signed at 1700000000, a token carries that as iat and 1700003600 as exp.
base::Result<std::string> SignHS256(std::string_view secret, int64_t now_seconds) {
  // Both objects with their keys in alphabetical order and no spaces.
  std::string header = R"({"alg":"HS256","typ":"JWT"})";
  std::string claims = base::Format(R"({"exp":%d,"iat":%d,"sub":"%s"})",
                                    now_seconds + std::chrono::seconds(kTokenLifetime).count(),
                                    now_seconds, kTokenSubject);
  // The MAC covers the encoded text including the dot, so exactly this string has to open the
  // token.
  std::string signing_input = Base64URL(header) + "." + Base64URL(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
           &mac_len) == nullptr) {
    return base::NewError("HMAC-SHA-256 failed");
  }
  return signing_input + "." +
         Base64URL(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

}  // namespace

base::Error validateCredentials(const models::PluginSettings& settings) {
  const std::string& type = settings.DeploymentType;
  if (type.empty()) return base::NewError("deployment type is required");
  if (type == kDeploymentCloud && settings.Secrets.ApiKey.empty()) {
    return base::NewError("API key is required for Cube Cloud deployments");
  }
  if (type == kDeploymentSelfHosted && settings.Secrets.ApiSecret.empty()) {
    return base::NewError("API secret is required for self-hosted Cube deployments");
  }
  // The comparison is exact: "Cloud" passes both credential checks above and ends as an unknown
  // type.
  if (type == kDeploymentCloud || type == kDeploymentSelfHosted ||
      type == kDeploymentSelfHostedDev) {
    return {};
  }
  return base::NewError(base::Format("unknown deployment type: %s", type));
}

base::Error addAuthHeaders(backend::httpclient::Request& req,
                           const models::PluginSettings& settings, JWTCache& tokens) {
  // Unknown types stop here too, so passing both branches below leaves only the development type,
  // which gets no header.
  if (auto err = validateCredentials(settings)) return err;
  if (settings.DeploymentType == kDeploymentCloud) {
    req.header.Set("Authorization", "Bearer " + settings.Secrets.ApiKey);
  } else if (settings.DeploymentType == kDeploymentSelfHosted) {
    auto token = tokens.generateJWT(settings.Secrets.ApiSecret);
    if (!token.ok()) return base::Errorf("failed to generate JWT: %w", token.error());
    req.header.Set("Authorization", "Bearer " + *token);
  }
  return {};
}

// Looks under the shared lock first, so callers with a live token do not block each other there,
// and takes the exclusive lock to sign only when that lookup fails.
base::Result<std::string> JWTCache::generateJWT(const std::string& secret) {
  {
    std::unique_lock lock(jwtCacheMutex);
    // Once created the map is never reset, which lets the code below dereference it without asking
    // again.
    if (!jwtCache) jwtCache.emplace();
  }
  {
    std::shared_lock lock(jwtCacheMutex);
    auto it = jwtCache->find(secret);
    // Several threads may call clock_ at once here, so it has to bear concurrent calls.
    if (it != jwtCache->end() && it->second.expiration > clock_()) return it->second.token;
  }
  std::unique_lock lock(jwtCacheMutex);
  // Another request may have signed while this one waited for the lock.
  base::Time now = clock_();
  auto it = jwtCache->find(secret);
  if (it != jwtCache->end() && it->second.expiration > now) return it->second.token;
  // Signing under the exclusive lock makes other callers wait and then find this entry. A failure
  // returns before the map is changed.
  auto token = SignHS256(secret, now.UnixSeconds());
  if (!token.ok()) return base::Errorf("failed to sign JWT: %w", token.error());
  base::Time expiration = now.Add(kTokenReuse);
  (*jwtCache)[secret] = jwtCacheEntry{*token, expiration};
  return *token;
}

}  // namespace pkg::plugin
