#include "config/orvane_cfg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "backend/log/capture_sink_for_test.h"
#include "backend/log/logger.h"

namespace config {
namespace {

using ::testing::UnorderedElementsAre;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

OrvaneCfg Cfg(OrvaneCfg::Map m) { return OrvaneCfg(std::move(m)); }

template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().Message();
}

TEST(OrvaneCfgTest, AppURLAndClientSecretPreferThePresentKey) {
  struct Case {
    const char* name;
    std::string_view key;
    const char* env_name;
    std::optional<std::string> map_value;
    const char* env_value;
    std::string want;  // value, or the error text
    bool ok;
  } cases[] = {
      {"present empty wins over env", kAppURL, "OV_APP_URL", "", "http://env", "", true},
      {"present value", kAppURL, "OV_APP_URL", "http://map", "http://env", "http://map", true},
      {"absent uses env", kAppURL, "OV_APP_URL", std::nullopt, "http://env", "http://env", true},
      {"absent, empty env", kAppURL, "OV_APP_URL", std::nullopt, "",
       "app URL not set in config. A more recent version of Orvane may be required", false},
      {"secret from env", kAppClientSecret, "OV_PLUGIN_APP_CLIENT_SECRET", std::nullopt, "s3", "s3",
       true},
      {"secret missing", kAppClientSecret, "OV_PLUGIN_APP_CLIENT_SECRET", std::nullopt, nullptr,
       "PluginAppClientSecret not set in config", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env_name, c.env_value);
    OrvaneCfg::Map m;
    if (c.map_value) m[std::string(c.key)] = *c.map_value;
    OrvaneCfg cfg(m);
    auto r = c.key == kAppURL ? cfg.AppURL() : cfg.PluginAppClientSecret();
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r.ok() ? *r : ErrorText(r), c.want) << c.name;
  }
}

TEST(OrvaneCfgTest, IntegerAccessors) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  } cases[] = {
      {std::nullopt, "ConcurrentQueryCount not set in config"},
      {"12a", "ConcurrentQueryCount cannot be converted to integer"},
      {" 12", "ConcurrentQueryCount cannot be converted to integer"},
      {"99999999999999999999", "ConcurrentQueryCount cannot be converted to integer"},
      {"+12", "12"},
      {"-3", "-3"},
  };
  for (const auto& c : cases) {
    OrvaneCfg::Map m;
    if (c.value) m[std::string(kConcurrentQueryCount)] = *c.value;
    auto r = OrvaneCfg(m).ConcurrentQueryCount();
    EXPECT_EQ(r.ok() ? std::to_string(*r) : ErrorText(r), c.want) << c.value.value_or("<absent>");
  }

  EXPECT_EQ(OrvaneCfg().ResponseLimit(), 0);
  EXPECT_EQ(Cfg({{std::string(kResponseLimit), "x"}}).ResponseLimit(), 0);
  EXPECT_EQ(Cfg({{std::string(kResponseLimit), "1048576"}}).ResponseLimit(), 1048576);

  EXPECT_EQ(ErrorText(OrvaneCfg().UserFacingDefaultError()),
            "UserFacingDefaultError not set in config");
  EXPECT_EQ(*Cfg({{std::string(kUserFacingDefaultError), "oops"}}).UserFacingDefaultError(),
            "oops");
}

TEST(OrvaneCfgTest, SQLReportsTheFirstFailureInKeyOrder) {
  const OrvaneCfg::Map all = {
      {std::string(kSQLMaxOpenConnsDefault), "10"},
      {std::string(kSQLMaxIdleConnsDefault), "2"},
      {std::string(kSQLMaxConnLifetimeSecondsDefault), "14400"},
      {std::string(kSQLRowLimit), "1000000"},
  };
  auto ok = OrvaneCfg(all).SQL();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (SQLConfig{1000000, 10, 2, 14400}));

  struct Case {
    std::string_view key;
    std::optional<std::string> value;  // nullopt removes the key
    std::string want;
  } cases[] = {
      {kSQLMaxOpenConnsDefault, std::nullopt, "SQLDatasourceMaxOpenConnsDefault not set in config"},
      {kSQLMaxOpenConnsDefault, "x",
       "SQLDatasourceMaxOpenConnsDefault config value is not a valid integer"},
      {kSQLMaxIdleConnsDefault, std::nullopt, "SQLDatasourceMaxIdleConnsDefault not set in config"},
      {kSQLMaxIdleConnsDefault, "1.5",
       "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer"},
      {kSQLMaxConnLifetimeSecondsDefault, std::nullopt,
       "SQLDatasourceMaxConnLifetimeDefault not set in config"},
      {kSQLMaxConnLifetimeSecondsDefault, "",
       "SQLDatasourceMaxConnLifetimeDefault config value is not a valid integer"},
      {kSQLRowLimit, std::nullopt, "RowLimit not set in config"},
      {kSQLRowLimit, "many", "RowLimit in config is not a valid integer"},
  };
  for (const auto& c : cases) {
    OrvaneCfg::Map m = all;
    if (c.value) {
      m[std::string(c.key)] = *c.value;
    } else {
      m.erase(std::string(c.key));
    }
    EXPECT_EQ(ErrorText(OrvaneCfg(m).SQL()), c.want);
  }
  // A later key's failure does not hide an earlier one.
  OrvaneCfg::Map two_bad = all;
  two_bad[std::string(kSQLMaxIdleConnsDefault)] = "x";
  two_bad[std::string(kSQLRowLimit)] = "x";
  EXPECT_EQ(ErrorText(OrvaneCfg(two_bad).SQL()),
            "SQLDatasourceMaxIdleConnsDefault config value is not a valid integer");
}

TEST(OrvaneCfgTest, FeatureTogglesFromTheMap) {
  auto toggles = Cfg({{std::string(kFeatureToggles), "a, b"}}).FeatureToggles();
  EXPECT_TRUE(toggles.IsEnabled("a"));
  EXPECT_TRUE(toggles.IsEnabled(" b"));
  EXPECT_FALSE(toggles.IsEnabled("b"));
  EXPECT_TRUE(OrvaneCfg().FeatureToggles().Enabled().empty());
  EXPECT_TRUE(Cfg({{std::string(kFeatureToggles), ""}}).FeatureToggles().Enabled().empty());
}

TEST(OrvaneCfgTest, ProxyIsEnabledOnlyByTheExactWordTrue) {
  for (const char* v : {"TRUE", "1", "True", "yes", ""}) {
    auto p = Cfg({{std::string(kProxyEnabled), v}}).Proxy();
    ASSERT_TRUE(p.ok()) << v;
    EXPECT_FALSE(p->ClientCfg.has_value()) << v;
  }
  EXPECT_FALSE(OrvaneCfg().Proxy()->ClientCfg.has_value());
}

TEST(OrvaneCfgTest, ProxyReadsEveryKey) {
  OrvaneCfg cfg({
      {std::string(kProxyEnabled), "true"},
      {std::string(kProxyAllowInsecure), "T"},
      {std::string(kProxyClientCert), "/c.pem"},
      {std::string(kProxyClientCertVal), "CERT"},
      {std::string(kProxyClientKey), "/k.pem"},
      {std::string(kProxyClientKeyVal), "KEY"},
      {std::string(kProxyRootCACert), "/a.pem /b.pem"},
      {std::string(kProxyRootCACertVals), "A,B"},
      {std::string(kProxyAddress), "localhost:9000"},
      {std::string(kProxyServerName), "proxy.local"},
  });
  auto p = cfg.Proxy();
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(p->ClientCfg.has_value());
  backend::proxy::ClientCfg want{"/c.pem",   "/k.pem",         {"/a.pem", "/b.pem"}, "CERT", "KEY",
                                 {"A", "B"}, "localhost:9000", "proxy.local",        true};
  EXPECT_EQ(*p->ClientCfg, want);

  // Absent optional keys: no value list, one empty root path, secure by default.
  auto minimal = Cfg({{std::string(kProxyEnabled), "true"}}).Proxy();
  ASSERT_TRUE(minimal.ok());
  EXPECT_TRUE(minimal->ClientCfg->RootCAsVals.empty());
  EXPECT_EQ(minimal->ClientCfg->RootCAs, std::vector<std::string>{""});
  EXPECT_FALSE(minimal->ClientCfg->AllowInsecure);
}

TEST(OrvaneCfgTest, ProxyRejectsANonBooleanAllowInsecure) {
  auto p = Cfg({{std::string(kProxyEnabled), "true"}, {std::string(kProxyAllowInsecure), "yes"}})
               .Proxy();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(),
            "parsing OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE, value must be a boolean: "
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_EQ(p.error().get()->Unwrap().size(), 1u);
}

[[maybe_unused]] const bool kCapture = backend::log::DefaultLogCapture::Install();

TEST(OrvaneCfgTest, ProxyHashOfTheKeyBlock) {
  // Block content "abcdef": the last three bytes "def" encode as "ZGVm".
  const std::string good = "-----BEGIN PRIVATE KEY-----\nYWJjZGVm\n-----END PRIVATE KEY-----\n";
  struct Case {
    std::string value;
    std::string want;
    std::string warning;  // the message logged, if any
  } cases[] = {
      {good, "ZGVm", ""},
      {"junk before\n" + good, "ZGVm", ""},
      {"", "", ""},
      {"not pem", "", "ProxyHash(): key contents are not PEM-encoded"},
      {"-----BEGIN RSA PRIVATE KEY-----\nYWJjZGVm\n-----END RSA PRIVATE KEY-----\n", "",
       "ProxyHash(): key contents are not PEM-encoded private key"},
      {"-----BEGIN PRIVATE KEY-----\nYWI=\n-----END PRIVATE KEY-----\n", "",
       "ProxyHash(): key contents too short"},
  };
  auto& capture = backend::log::DefaultLogCapture::Instance();
  for (const auto& c : cases) {
    size_t mark = capture.Mark();
    EXPECT_EQ(Cfg({{std::string(kProxyClientKeyVal), c.value}}).ProxyHash(), c.want) << c.value;
    auto lines = capture.LinesSince(mark);
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << c.value;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.value;
      EXPECT_THAT(lines[0], ::testing::HasSubstr("\"@level\":\"warn\""));
      EXPECT_THAT(lines[0], ::testing::HasSubstr("\"@message\":\"" + c.warning + "\""));
    }
  }
  EXPECT_EQ(OrvaneCfg().ProxyHash(), "");
}

TEST(OrvaneCfgTest, EqualAndDiff) {
  OrvaneCfg a({{"A", "1"}, {"B", "2"}});
  OrvaneCfg b({{"A", "1"}, {"B", "3"}, {"C", "4"}});
  EXPECT_THAT(a.Diff(b), UnorderedElementsAre("B", "C"));
  EXPECT_THAT(b.Diff(a), UnorderedElementsAre("B", "C"));
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(a.Equal(Cfg({{"B", "2"}, {"A", "1"}})));
  EXPECT_TRUE(OrvaneCfg().Equal(OrvaneCfg(OrvaneCfg::Map{})));
  // A present key with an empty value differs from an absent one.
  EXPECT_FALSE(Cfg({{"A", ""}}).Equal(OrvaneCfg()));

  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_FALSE(Equal(nullptr, &a));
  EXPECT_TRUE(Diff(nullptr, nullptr).empty());
  EXPECT_THAT(Diff(nullptr, &b), UnorderedElementsAre("A", "B", "C"));
  EXPECT_THAT(Diff(&a, nullptr), UnorderedElementsAre("A", "B"));
}

TEST(OrvaneCfgTest, ContextRoundTrip) {
  EXPECT_TRUE(OrvaneConfigFromContext(base::Context()).Config().empty());
  auto ctx = WithOrvaneConfig(base::Context(), Cfg({{"K", "V"}}));
  EXPECT_EQ(OrvaneConfigFromContext(ctx).Get("K"), "V");
  EXPECT_EQ(OrvaneConfigFromContext(ctx).Get("missing"), "");
}

}  // namespace
}  // namespace config
