/*
 * Covers the credential rules, the header each deployment type produces and the life of cached
 * tokens. Time comes from clocks the tests control, which makes the signed tokens repeatable and
 * lets them be compared as whole strings. The last test starts many threads on an empty cache to
 * show that one signing serves them all.
 */
#include "pkg/plugin/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace pkg::plugin {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The arguments are type, API key and API secret in that order, so a lone secret needs an empty
// key before it.
models::PluginSettings Settings(std::string type, std::string key = "", std::string secret = "") {
  models::PluginSettings s;
  s.DeploymentType = std::move(type);
  s.Secrets.ApiKey = std::move(key);
  s.Secrets.ApiSecret = std::move(secret);
  return s;
}

// A wall clock the test moves by hand.
struct ManualClock {
  // Shared with the functions Fn returns, so a cache holding such a function sees each later
  // Advance.
  std::shared_ptr<std::atomic<int64_t>> nanos =
      std::make_shared<std::atomic<int64_t>>(int64_t{1700000000} * 1000000000);
  std::function<base::Time()> Fn() const {
    return [n = nanos] { return base::Time::FromUnixNanos(n->load()); };
  }
  void Advance(base::Duration d) const { *nanos += d.count(); }
};

TEST(CredentialsTest, ValidationRules) {
  struct Case {
    models::PluginSettings settings;
    std::string error;
  };
  // An empty error text means the settings pass. The rows with the wrong credential filled in show
  // that a key does not stand in for a secret, nor a secret for a key.
  const Case cases[] = {
      {Settings(""), "deployment type is required"},
      {Settings("", "k", "s"), "deployment type is required"},
      {Settings("cloud"), "API key is required for Cube Cloud deployments"},
      {Settings("cloud", "", "s"), "API key is required for Cube Cloud deployments"},
      {Settings("cloud", "k"), ""},
      {Settings("self-hosted", "k"), "API secret is required for self-hosted Cube deployments"},
      {Settings("self-hosted", "", "s"), ""},
      {Settings("self-hosted-dev"), ""},
      {Settings("Cloud", "k"), "unknown deployment type: Cloud"},
      {Settings("on-prem", "k", "s"), "unknown deployment type: on-prem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.DeploymentType);
    EXPECT_EQ(validateCredentials(c.settings).Message(), c.error);
  }
}

TEST(CredentialsTest, AuthorizationHeaderPerDeploymentType) {
  ManualClock clock;
  JWTCache tokens(clock.Fn());
  backend::httpclient::Request req;
  req.header.Set("Authorization", "Bearer stale");
  // An error converts to true, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(addAuthHeaders(req, Settings("cloud", "key-1"), tokens));
  // Comparing the full list of values shows that the stale header was replaced and not joined by a
  // second one.
  EXPECT_EQ(req.header.Values("Authorization"), (std::vector<std::string>{"Bearer key-1"}));

  backend::httpclient::Request signed_req;
  ASSERT_FALSE(addAuthHeaders(signed_req, Settings("self-hosted", "", "test-secret"), tokens));
  // The secret, the claim order and the clock are all fixed, so the signature is too; a change to
  // any claim or to its spacing breaks this text.
  EXPECT_EQ(
      signed_req.header.Get("Authorization"),
      "Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJleHAiOjE3MDAwMDM2MDAsImlhdCI6MTcwMDAwMDAwMCwic3ViIjoib3J2YW5lLWN1YmUtZGF0YXNvdXJjZSJ9."
      "fWGS95ETehuMvtwoSW8EgY5GYieklqM_Rfnu6zrhY38");

  backend::httpclient::Request dev;
  ASSERT_FALSE(addAuthHeaders(dev, Settings("self-hosted-dev", "key", "secret"), tokens));
  EXPECT_FALSE(dev.header.Has("Authorization"));

  backend::httpclient::Request missing;
  missing.header.Set("Authorization", "Bearer keep");
  EXPECT_EQ(addAuthHeaders(missing, Settings("cloud"), tokens).Message(),
            "API key is required for Cube Cloud deployments");
  EXPECT_EQ(missing.header.Get("Authorization"), "Bearer keep");
}

TEST(CredentialsTest, TokenIsReusedFor55MinutesThenRenewed) {
  ManualClock clock;
  JWTCache ds(clock.Fn());
  auto first = ds.generateJWT("test-secret");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(
      *first,
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJleHAiOjE3MDAwMDM2MDAsImlhdCI6MTcwMDAwMDAwMCwic3ViIjoib3J2YW5lLWN1YmUtZGF0YXNvdXJjZSJ9."
      "fWGS95ETehuMvtwoSW8EgY5GYieklqM_Rfnu6zrhY38");
  // Now 3299 seconds after signing, one short of the 3300 for which the entry is reused.
  clock.Advance(minutes(55) - seconds(1));
  EXPECT_EQ(*ds.generateJWT("test-secret"), *first);
  // Another secret signs at once, without touching the first entry.
  auto other = ds.generateJWT("other-secret");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);
  clock.Advance(seconds(1));  // exactly 55 minutes: the entry is no longer later than now
  auto renewed = ds.generateJWT("test-secret");
  ASSERT_TRUE(renewed.ok());
  // Signed at 1700000000 + 3300 = 1700003300, so the new expiry is 1700006900.
  EXPECT_EQ(
      *renewed,
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJleHAiOjE3MDAwMDY5MDAsImlhdCI6MTcwMDAwMzMwMCwic3ViIjoib3J2YW5lLWN1YmUtZGF0YXNvdXJjZSJ9."
      "bYTMTe96qFFLEqBMF6a4_seoGBnsxskgDK3-TqTa45s");
}

TEST(CredentialsTest, ConcurrentFirstCallsSignOnce) {
  // Every reading of the clock is one second later, so two signings could not agree.
  auto ticks = std::make_shared<std::atomic<int64_t>>(1700000000);
  // Each call reads the clock at most twice, so 16 threads move it by no more than 32 seconds, far
  // from the 3300 that would make a second signing legitimate.
  JWTCache ds([ticks] { return base::Time::FromUnixNanos((*ticks)++ * 1000000000); });
  constexpr int kThreads = 16;
  std::vector<std::string> tokens(kThreads);
  // Holds the threads back until all have been started, which makes their first calls likely to
  // collide.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed.
      tokens[i] = ds.generateJWT("shared-secret").value();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  // A second signing would carry another iat and so add a second token to the set.
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 1u);
}

}  // namespace
}  // namespace pkg::plugin
