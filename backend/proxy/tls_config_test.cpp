/*
 * Checks how TLS settings are built from values, files and environment variables, using real
 * certificates made by the openssl command. The fixture creates an authority and one client pair
 * for each test, and FromValues turns them into a working configuration that the failure cases
 * then spoil in one place each. Error texts are compared in full, so a change of wording in the
 * code under test shows up here.
 */
#include "backend/proxy/tls_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/proxy/client.h"
#include "backend/proxy/test_certs_for_test.h"

namespace backend::proxy {
namespace {

using ::testing::HasSubstr;

class TLSConfigTest : public ::testing::Test {
 protected:
  // ASSERT stops the set-up at the first failed openssl command, and the test body is then not
  // run.
  void SetUp() override {
    ASSERT_TRUE(pki.Init("tls-config"));
    ASSERT_TRUE(pki.Issue("client", cert, key));
  }
  ClientCfg FromValues() const {
    ClientCfg cfg;
    // These fields take the PEM text itself, while RootCAs, ClientCert and ClientKey take paths.
    cfg.RootCAsVals = {TestPKI::Read(pki.ca_cert)};
    cfg.ClientCertVal = TestPKI::Read(cert);
    cfg.ClientKeyVal = TestPKI::Read(key);
    return cfg;
  }
  TestPKI pki;
  std::string cert, key;
};

TEST_F(TLSConfigTest, RootsAndPairFromValuesOrFiles) {
  EXPECT_TRUE(NewTLSConfig(FromValues()).ok());
  ClientCfg files;
  files.RootCAs = {pki.ca_cert};
  files.ClientCert = cert;
  files.ClientKey = key;
  auto made = NewTLSConfig(files);
  EXPECT_TRUE(made.ok()) << made.error().Message();
}

TEST_F(TLSConfigTest, EveryFailureHasItsText) {
  std::string key_pem = TestPKI::Read(key);
  struct Case {
    std::string name;
    ClientCfg cfg;
    std::string text;
  };
  ClientCfg none;
  none.RootCAs.clear();
  ClientCfg key_as_root = FromValues();
  // Well-formed PEM with a key's label, so it is turned away by the check of the first block,
  // before any parsing as a certificate.
  key_as_root.RootCAsVals = {key_pem};
  ClientCfg garbage_root = FromValues();
  // The label is right and the content is valid base64, but it is no certificate: the first check
  // passes and adding it to the store fails.
  garbage_root.RootCAsVals = {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"};
  ClientCfg garbage_file;
  std::string garbage_path = (pki.dir / "garbage.pem").string();
  // The same content as a file takes the other branch, whose message names the path.
  std::ofstream(garbage_path) << garbage_root.RootCAsVals[0];
  garbage_file.RootCAs = {garbage_path};
  ClientCfg missing_file;
  missing_file.RootCAs = {(pki.dir / "absent.pem").string()};
  ClientCfg empty_path;
  empty_path.RootCAs = {""};
  ClientCfg no_pair = FromValues();
  // The root values are still present, so the pair's files are not consulted and the missing
  // certificate is reported by UsePair.
  no_pair.ClientCertVal.clear();
  ClientCfg wrong_key = FromValues();
  std::string other_cert, other_key;
  ASSERT_TRUE(pki.Issue("other", other_cert, other_key));
  // A sound key from the same authority that belongs to another certificate, so only the match
  // between key and certificate can fail.
  wrong_key.ClientKeyVal = TestPKI::Read(other_key);
  Case cases[] = {
      {"no roots", none, "one or more root ca are required"},
      {"key as root", key_as_root, "root ca is invalid"},
      {"garbage root value", garbage_root, "failed to append CA certificate to pool"},
      {"garbage root file", garbage_file, "failed to append CA certificate " + garbage_path},
      {"missing root file", missing_file,
       "open " + missing_file.RootCAs[0] + ": no such file or directory"},
      {"empty root path", empty_path, "open : no such file or directory"},
      {"no client certificate", no_pair, "tls: failed to find any PEM data in certificate input"},
      {"key of another certificate", wrong_key, "tls: private key does not match public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NewTLSConfig(c.cfg);
    // Has to be an ASSERT, as error() below is meaningful only for a failed result.
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Message(), c.text);
  }
  // Through the proxy client the failure is the dialer's.
  Options o;
  o.Enabled = true;
  key_as_root.ProxyAddress = "127.0.0.1:1";
  o.ClientCfg = key_as_root;
  // The settings are built when the dialer is created, so the error appears there, with a prefix,
  // and no connection to the address is needed.
  EXPECT_EQ(Client(o).NewSecureSocksProxyContextDialer().error().Message(),
            "instantiating tls dialer: root ca is invalid");
}

// The steps build on each other: the variables belong to the whole process, and each change is
// made on top of the earlier ones.
TEST_F(TLSConfigTest, EnvironmentFallbackNeedsEveryVariableAndReadableFiles) {
  ::setenv("OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS", "127.0.0.1:1080", 1);
  ::setenv("OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT", cert.c_str(), 1);
  ::setenv("OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY", key.c_str(), 1);
  ::setenv("OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", pki.ca_cert.c_str(), 1);
  ::setenv("OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME", "proxy.test", 1);
  auto cfg = ClientCfgFromEnvironment();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->ProxyAddress, "127.0.0.1:1080");
  EXPECT_EQ(cfg->ServerName, "proxy.test");
  // The variable holds a path, but the configuration carries the file's content, so the files are
  // read at this point.
  EXPECT_EQ(cfg->RootCAsVals, std::vector<std::string>{TestPKI::Read(pki.ca_cert)});
  EXPECT_EQ(cfg->ClientKeyVal, TestPKI::Read(key));
  Options o;
  o.Enabled = true;
  // No ClientCfg is set in these options; the client falls back to the environment.
  EXPECT_TRUE(Client(o).SecureSocksProxyEnabled());
  EXPECT_TRUE(Client(o).NewSecureSocksProxyContextDialer().ok());

  ::setenv("OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "yes", 1);
  // "yes" is not accepted as a true value, and the whole configuration is then absent although the
  // other variables are still set.
  EXPECT_FALSE(ClientCfgFromEnvironment());
  ::setenv("OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED", "true", 1);
  ::setenv("OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT", "/nonexistent/ca.pem", 1);
  // Enabled again, but the root file cannot be read, which also leaves no configuration.
  EXPECT_FALSE(ClientCfgFromEnvironment());
  ::setenv("OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE", "true", 1);
  auto insecure = ClientCfgFromEnvironment();
  // The root path is still unreadable; allowing insecure mode makes the configuration available
  // without it.
  ASSERT_TRUE(insecure);
  EXPECT_TRUE(insecure->AllowInsecure);
  // Removes everything set above, so that later tests in this process do not see it and the last
  // two checks start from an empty environment.
  for (const char* name : {"OV_SECURE_SOCKS_DATASOURCE_PROXY_PROXY_ADDRESS",
                           "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_CERT",
                           "OV_SECURE_SOCKS_DATASOURCE_PROXY_CLIENT_KEY",
                           "OV_SECURE_SOCKS_DATASOURCE_PROXY_ROOT_CA_CERT",
                           "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_NAME",
                           "OV_SECURE_SOCKS_DATASOURCE_PROXY_SERVER_ENABLED",
                           "OV_SECURE_SOCKS_DATASOURCE_PROXY_ALLOW_INSECURE"}) {
    ::unsetenv(name);
  }
  EXPECT_FALSE(ClientCfgFromEnvironment());
  // Enabled is still true in the options, yet without any configuration the proxy counts as off.
  EXPECT_FALSE(Client(o).SecureSocksProxyEnabled());
}

}  // namespace
}  // namespace backend::proxy
