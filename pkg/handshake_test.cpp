// The start-up contract with the host, on the real executable: the magic cookie, the handshake
// line, version negotiation, the socket's group and automatic mutual TLS.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/temp_for_test.h"
#include "genproto/pluginv2/health.grpc.pb.h"
#include "tools/testhost/testhost.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::testhost::ExitStatus;
using tools::testhost::Plugin;
using tools::testhost::StartOptions;

// Matched as a substring of standard error, so the plugin may write more around it, but these
// three lines must appear exactly, line breaks included.
constexpr const char* kRefusal =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// Returns a value, so it cannot use the ASSERT macros: a failed start is recorded as a non-fatal
// failure and comes back as null. Each caller must check the pointer with ASSERT_TRUE before it
// uses it.
std::unique_ptr<Plugin> MustStart(StartOptions options = {}) {
  auto plugin = Plugin::Start(std::move(options));
  EXPECT_TRUE(plugin.ok()) << plugin.error().Message();
  return plugin.ok() ? std::move(plugin).value() : nullptr;
}

// Gives back the status of the call alone and drops the serving state in the response, so ok()
// means that the service answered for this name, not that it reported SERVING.
grpc::Status CheckHealth(const std::shared_ptr<grpc::Channel>& channel,
                         const std::string& service) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext ctx;
  // A gRPC call has no deadline unless one is set. Five seconds turn a plugin that accepts but
  // never answers into a failed status instead of a test that hangs.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::health::v1::HealthCheckRequest req;
  req.set_service(service);
  grpc::health::v1::HealthCheckResponse resp;
  return stub->Check(&ctx, req, &resp);
}

// A failed ASSERT returns from this helper only; the calling test goes on with its next line.
void StopAndExpectCleanExit(Plugin& plugin) {
  ASSERT_FALSE(plugin.Shutdown()) << "shutdown";
  auto status = plugin.Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
}

TEST(MagicCookieTest, MissingOrWrongCookieIsRefusedWithNothingOnStandardOutput) {
  struct Case {
    const char* name;
    bool set;
    std::string value;
  };
  // The values are near misses: one is a character short of "datasource" and one has a space after
  // it, so a comparison by prefix, or one that trims, would fail here.
  const Case cases[] = {
      {"missing", false, ""},
      {"wrong", true, "datasourc"},
      {"empty", true, ""},
      {"longer", true, "datasource "},
  };
  for (const Case& c : cases) {
    StartOptions options;
    options.magic_cookie = false;
    // Only a case with `set` adds the variable, which keeps "missing" (no variable) apart from
    // "empty" (a variable holding an empty string).
    if (c.set) options.env["ORVANE_PLUGIN_MAGIC"] = c.value;
    auto r = tools::testhost::Run(options);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, (ExitStatus{1, 0})) << c.name;
    // Standard output is where the handshake line goes, so a refusal must leave it empty and speak
    // on standard error.
    EXPECT_EQ(r->out, "") << c.name;
    EXPECT_THAT(r->err, HasSubstr(kRefusal)) << c.name;
  }
}

TEST(HandshakeTest, SixFieldsPointingAtAFreshSocketInTheSocketDirectory) {
  std::string dir = base::MakeTempDir("handshake-test");
  ASSERT_FALSE(dir.empty());
  StartOptions options;
  options.env["PLUGIN_UNIX_SOCKET_DIR"] = dir;
  auto plugin = MustStart(options);
  ASSERT_TRUE(plugin);
  // Still usable after the process has ended, because the plugin object lives to the end of the
  // test; the check that the socket is gone needs the address then.
  const auto& hs = plugin->handshake();
  ASSERT_EQ(hs.fields.size(), 6u) << hs.line;
  EXPECT_EQ(hs.core_version, 1);
  EXPECT_EQ(hs.app_version, 2);
  EXPECT_EQ(hs.network, "unix");
  // Only the start of the path is fixed; what follows "/plugin" is the plugin's choice, so later
  // checks use the address as it was announced.
  EXPECT_THAT(hs.address, StartsWith(dir + "/plugin"));
  EXPECT_EQ(hs.protocol, "grpc");
  EXPECT_EQ(hs.server_cert, "");
  // Without mutual TLS the sixth field is empty, so the line ends in a separator. Dropping that
  // "|" would leave five fields.
  EXPECT_EQ(hs.line, "1|2|unix|" + hs.address + "|grpc|");

  struct stat st {};
  ASSERT_EQ(::stat(hs.address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_NE(plugin->logs().WaitForMessage("plugin address"), std::nullopt);
  EXPECT_TRUE(CheckHealth(plugin->Channel(), "plugin").ok());

  StopAndExpectCleanExit(*plugin);
  // Closing the listener removed the socket file.
  EXPECT_NE(::stat(hs.address.c_str(), &st), 0);
  ::rmdir(dir.c_str());
}

TEST(HandshakeTest, AnnouncedMultiplexingAddsASeventhFieldTrue) {
  // Even the value "false" brings the seventh field, and the field still says "true": what counts
  // for the line is that the variable is there, not what it holds.
  for (const char* value : {"false", "1"}) {
    StartOptions options;
    options.env["PLUGIN_MULTIPLEX_GRPC"] = value;
    auto plugin = MustStart(options);
    ASSERT_TRUE(plugin);
    const auto& hs = plugin->handshake();
    ASSERT_EQ(hs.fields.size(), 7u) << hs.line;
    EXPECT_EQ(hs.fields[6], "true");
    // "false": connections are still plain gRPC connections.
    if (std::string(value) == "false") {
      EXPECT_TRUE(CheckHealth(plugin->Channel(), "").ok());
    }
  }
}

TEST(HandshakeTest, VersionNegotiationAlwaysAnswersTwo) {
  struct Case {
    std::optional<std::string> versions;
    int invalid_messages;
  };
  // Neither "1,3", which does not offer 2, nor an unset variable changes the answer. In "x,2" the
  // one entry that is not a number costs one message, and the other entry none.
  const Case cases[] = {{"1,3", 0}, {"x,2", 1}, {std::nullopt, 0}, {"2", 0}};
  for (const Case& c : cases) {
    StartOptions options;
    // A nullopt is handed on as it is and stands for the variable being unset.
    options.env["PLUGIN_PROTOCOL_VERSIONS"] = c.versions;
    auto plugin = MustStart(options);
    ASSERT_TRUE(plugin);
    EXPECT_EQ(plugin->handshake().app_version, 2) << c.versions.value_or("(unset)");
    // The version message ends without a newline, so the next record may share its line.
    ASSERT_NE(plugin->logs().WaitFor([](const std::string& line) {
      // A substring search rather than JSON parsing, because a line that begins with the version
      // message is not a JSON document.
      return line.find(R"("@message":"plugin address")") != std::string::npos;
    }),
              std::nullopt);
    // Read only once the address record has arrived; taken earlier, the text might not yet hold
    // the version message, and the count would depend on timing.
    std::string err = plugin->process().StderrText();
    size_t count = 0;
    // After each match the search starts again one character further on; without the ++at, find
    // would return the same position for ever.
    for (size_t at = 0;
         (at = err.find("server sent invalid plugin version", at)) != std::string::npos; ++at) {
      ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(c.invalid_messages));
    if (c.invalid_messages) {
      EXPECT_THAT(err, HasSubstr("server sent invalid plugin version \"x\""));
    }
  }
}

TEST(SocketGroupTest, GroupByIdOrNameGivesTheSocketThatGroupAndMode0660) {
  // The test's own group, because a process without privileges may give a file only to a group it
  // belongs to.
  gid_t gid = ::getgid();
  struct group* g = ::getgrgid(gid);
  std::vector<std::string> groups = {std::to_string(gid)};
  // A group ID need not have an entry in the group database, as in some containers; then only the
  // numeric form is tried.
  if (g) groups.push_back(g->gr_name);
  for (const std::string& group : groups) {
    StartOptions options;
    options.env["PLUGIN_UNIX_SOCKET_GROUP"] = group;
    auto plugin = MustStart(options);
    ASSERT_TRUE(plugin);
    struct stat st {};
    ASSERT_EQ(::stat(plugin->handshake().address.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, gid) << group;
    // The mask removes the file-type bits. 0660 is read and write for owner and group, and nothing
    // for others.
    EXPECT_EQ(st.st_mode & 0777, 0660u) << group;
  }
}

TEST(SocketGroupTest, UnknownGroupIsAnInitErrorWithoutHandshake) {
  StartOptions options;
  options.env["PLUGIN_UNIX_SOCKET_GROUP"] = "no-such-group-here";
  auto r = tools::testhost::Run(options);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // An init error exits with 0, unlike a refused cookie, which exits with 1. What marks the
  // failure is the missing handshake line and the logged record.
  EXPECT_EQ(r->status, (ExitStatus{0, 0}));
  EXPECT_EQ(r->out, "");
  EXPECT_THAT(r->err, HasSubstr(R"("@message":"plugin init error")"));
  // The backslashes are literal in this raw string: the message's own quotes are escaped inside
  // the JSON record.
  EXPECT_THAT(r->err, HasSubstr(R"(failed to find gid from \"no-such-group-here\")"));
}

TEST(SocketDirectoryTest, MissingDirectoryIsAnInitErrorWithoutHandshake) {
  StartOptions options;
  options.env["PLUGIN_UNIX_SOCKET_DIR"] = "/nonexistent/socket/dir";
  auto r = tools::testhost::Run(options);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, (ExitStatus{0, 0}));
  EXPECT_EQ(r->out, "");
  EXPECT_THAT(r->err, HasSubstr(R"("@message":"plugin init error")"));
}

// The certificate of field 6, decoded the way the host does.
struct DecodedCert {
  // Owned, and freed by the destructor, which also accepts the null left by a failed decode. Keep
  // one DecodedCert per certificate, since each frees its pointer.
  X509* cert = nullptr;
  ~DecodedCert() { X509_free(cert); }
};

// EVP_DecodeBlock wants a length divisible by four and counts padding as decoded bytes, so the
// padding added here is taken off the result again. "TWE" becomes "TWE=", decodes to 3 bytes, and
// 3 - 1 leaves the 2 bytes "Ma".
std::string Base64Decode(const std::string& in) {
  std::string padded = in;
  while (padded.size() % 4) padded += '=';
  std::string out(padded.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()),
                          static_cast<int>(padded.size()));
  // Characters outside the alphabet give a negative count. The empty result then fails to decode
  // as a certificate, and the test stops at its null check.
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n) - (padded.size() - in.size()));
  return out;
}

TEST(MutualTLSTest, CertificateInFieldSixAndOnlyTheHostsClientsConnect) {
  StartOptions options;
  options.mutual_tls = true;
  auto plugin = MustStart(options);
  ASSERT_TRUE(plugin);
  const std::string& field = plugin->handshake().server_cert;
  ASSERT_FALSE(field.empty());
  EXPECT_EQ(field.find('='), std::string::npos);  // no padding

  std::string der = Base64Decode(field);
  // d2i_X509 moves the pointer it is given past what it has read, so it gets one of its own.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  DecodedCert decoded{d2i_X509(nullptr, &p, static_cast<long>(der.size()))};
  ASSERT_NE(decoded.cert, nullptr);
  // Borrowed from the certificate: it must not be freed here and is valid only as long as
  // `decoded`.
  EVP_PKEY* key = X509_get0_pubkey(decoded.cert);
  ASSERT_NE(key, nullptr);
  char curve[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &len), 1);
  EXPECT_STREQ(curve, "secp521r1");
  // Compared with 1 because the function also returns negative values for errors, which a plain
  // truth test would take for a match.
  EXPECT_EQ(X509_check_host(decoded.cert, "localhost", 0, 0, nullptr), 1);
  EXPECT_TRUE(X509_check_ca(decoded.cert) >= 1);
  // Valid for thirty years from about now.
  const ASN1_TIME* not_after = X509_get0_notAfter(decoded.cert);
  int days = 0, secs = 0;
  // The null start time stands for the current time.
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, not_after), 1);
  // 262980 hours are 10957.5 days, or 30 years of 365.25 days. The integer division gives 10957,
  // and the tolerance of one day absorbs the time since the certificate was made.
  EXPECT_NEAR(days, 262980 / 24, 1);

  ASSERT_NE(plugin->logs().WaitForMessage("configuring server automatic mTLS"), std::nullopt);
  EXPECT_TRUE(CheckHealth(plugin->Channel(), "").ok());
  // Without a client certificate, and without TLS at all, the plugin lets nobody in.
  EXPECT_FALSE(CheckHealth(plugin->NewChannel({.client_certificate = false}), "").ok());
  EXPECT_FALSE(CheckHealth(plugin->NewChannel({.plain = true}), "").ok());
  StopAndExpectCleanExit(*plugin);
}

TEST(MutualTLSTest, ClientCertificateThatIsNotPEMStillGivesACertificateButNobodyConnects) {
  StartOptions options;
  options.mutual_tls = true;  // the stand-in host still presents a certificate of its own
  options.env["PLUGIN_CLIENT_CERT"] = "this is not PEM";
  auto plugin = MustStart(options);
  ASSERT_TRUE(plugin);
  EXPECT_FALSE(plugin->handshake().server_cert.empty());
  auto line = plugin->logs().WaitForMessage("client cert provided but failed to parse");
  ASSERT_NE(line, std::nullopt);
  EXPECT_THAT(*line, HasSubstr(R"("@level":"error")"));
  EXPECT_THAT(*line, HasSubstr(R"("cert":"this is not PEM")"));
  // The plugin got no usable certificate to check the host's against, so even a client that
  // presents one is turned away.
  EXPECT_FALSE(CheckHealth(plugin->Channel(), "").ok());
}

}  // namespace
