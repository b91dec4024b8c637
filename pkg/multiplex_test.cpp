// The multiplexed socket of the real executable: the host's one connection carries a session
// whose streams are gRPC connections, played here by an independent implementation of the
// session protocol (the mux peer on node), with and without mutual TLS; and bad input on that
// connection, which ends the session and with it serving, cleanly.
#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/json_value.h"
#include "base/temp_for_test.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "genproto/pluginv2/grpc_broker.grpc.pb.h"
#include "genproto/pluginv2/grpc_controller.grpc.pb.h"
#include "genproto/pluginv2/health.grpc.pb.h"
#include "internal/multiplexer/frame.h"
#include "internal/multiplexer/mux_peer.h"
#include "internal/multiplexer/raw_peer_for_test.h"
#include "internal/processprotocol/auto_mtls.h"
#include "tools/testhost/otlp_collector_peer.h"
#include "tools/testhost/testhost.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::testhost::ExitStatus;
using tools::testhost::Plugin;
using tools::testhost::StartOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mux = internal::multiplexer;
namespace health = grpc::health::v1;

// Compared for equality in QueryWithoutSettings, so a change of even one character in the plugin's
// message makes those calls count as failures.
constexpr const char* kNoSettings = "data source instance settings cannot be nil";

// On the heap because a ClientContext can be neither copied nor moved. Each context serves one
// call only, so callers make a new one every time.
std::unique_ptr<grpc::ClientContext> Deadline(std::chrono::milliseconds d = 10000ms) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + d);
  return ctx;
}

grpc::Status CheckHealth(const std::shared_ptr<grpc::Channel>& channel,
                         const std::string& service = "plugin",
                         std::chrono::milliseconds deadline = 10000ms) {
  health::HealthCheckRequest req;
  req.set_service(service);
  health::HealthCheckResponse resp;
  // The temporary context lives until the end of the full expression, and so for as long as the
  // blocking call needs it.
  grpc::Status status =
      health::Health::NewStub(channel)->Check(Deadline(deadline).get(), req, &resp);
  // An answer other than SERVING is turned into an error, so that callers need to look at ok()
  // alone.
  if (status.ok() && resp.status() != health::HealthCheckResponse::SERVING) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "not serving");
  }
  return status;
}

// Without data-source settings the data source answers every query call with the same error.
grpc::Status QueryWithoutSettings(const std::shared_ptr<grpc::Channel>& channel) {
  pluginv2::QueryDataRequest req;
  pluginv2::QueryDataResponse resp;
  grpc::Status status = pluginv2::Data::NewStub(channel)->QueryData(Deadline().get(), req, &resp);
  // The expected error is mapped to OK and everything else, even a successful answer, to INTERNAL.
  // ConcurrentCalls can then treat this call like the other two.
  if (status.error_code() == grpc::StatusCode::UNKNOWN && status.error_message() == kNoSettings) {
    return grpc::Status::OK;
  }
  return grpc::Status(
      grpc::StatusCode::INTERNAL,
      "unexpected answer: " + std::to_string(status.error_code()) + " " + status.error_message());
}

grpc::Status CollectMetrics(const std::shared_ptr<grpc::Channel>& channel) {
  pluginv2::CollectMetricsResponse resp;
  grpc::Status status = pluginv2::Diagnostics::NewStub(channel)->CollectMetrics(
      Deadline().get(), pluginv2::CollectMetricsRequest(), &resp);
  // A successful call without any metrics text counts as a failure too.
  if (status.ok() && resp.metrics().prometheus().empty()) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "no metrics");
  }
  return status;
}

// Pads to a multiple of four for EVP_DecodeBlock and then takes the padding bytes off again. "QQ"
// becomes "QQ==", decodes to 3 bytes, and 3 - 2 leaves the single byte "A". Invalid input gives an
// empty string.
std::string Base64Decode(const std::string& in) {
  std::string padded = in;
  while (padded.size() % 4) padded += '=';
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n) - (padded.size() - in.size()));
  return out;
}

// The plugin's certificate from field 6 of the handshake line, as PEM.
std::string ServerCertificatePem(const std::string& field) {
  const std::string der = Base64Decode(field);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // Also the way out for a field that was empty or not base64; StartPlugin asserts that the result
  // is not empty.
  if (cert == nullptr) return "";
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // Copied here because `data` points into the BIO's own memory, which BIO_free releases on the
  // next line.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

// A line that never came and a line that is not JSON both give nullopt, so one ASSERT_TRUE in a
// test covers both.
std::optional<base::json::Value> Parsed(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  auto record = base::json::Parse(*line);
  if (!record.ok()) return std::nullopt;
  return std::move(*record);
}

// A missing member and one that is not a string both read as "", so a comparison with the expected
// text fails normally instead of reading a value of the wrong type.
std::string Text(const base::json::Value& record, std::string_view key) {
  const base::json::Value* v = record.Find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

// Tests call StartPlugin, then ConnectPeer, then Channel as often as they need: the peer needs the
// address from the handshake, and a channel needs the peer's offer socket. Each test has a
// directory of its own, in which everything the plugin creates can be found and checked for
// removal.
class MultiplexTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept initialised for the whole run: each shutdown of the library waits for its threads.
    grpc_init();
  }

  void SetUp() override {
    dir_ = base::MakeTempDir("mux-e2e");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // The peer goes first, since it is connected to the plugin, and the directory last, since both
    // keep sockets in it. The error_code overload below keeps a failed removal from throwing out
    // of TearDown.
    peer_.reset();
    plugin_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The plugin with multiplexing on; its socket and its private directories go into dir_.
  StartOptions Options() const {
    StartOptions options;
    options.env["PLUGIN_MULTIPLEX_GRPC"] = "true";
    options.env["PLUGIN_UNIX_SOCKET_DIR"] = dir_;
    // Temporary directories of the plugin land here as well, which lets ExpectNothingLeftBehind
    // see them.
    options.env["TMPDIR"] = dir_;
    return options;
  }
  // `given` replaces Options() entirely, so callers build theirs from Options() to keep
  // multiplexing and the directory. With `tls` the client certificate must exist before the start,
  // because the plugin receives it in its environment; the server's is known only afterwards, from
  // the handshake line.
  void StartPlugin(bool tls = false, std::optional<StartOptions> given = std::nullopt) {
    StartOptions options = given ? *given : Options();
    if (tls) {
      auto cert = internal::processprotocol::GenerateCertificate();
      ASSERT_TRUE(cert.ok()) << cert.error().Message();
      client_ = *cert;
      options.env["PLUGIN_CLIENT_CERT"] = client_.cert_pem;
    }
    auto started = Plugin::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    plugin_ = std::move(started).value();
    if (tls) {
      server_pem_ = ServerCertificatePem(plugin_->handshake().server_cert);
      ASSERT_FALSE(server_pem_.empty());
    }
  }

  // The host's side: one connection to the plugin's socket, carrying every channel made by
  // Channel() as a stream of its own.
  void ConnectPeer() {
    // The peer listens here. Channels connect to this socket and not to the plugin's, and the peer
    // pipes each connection into a stream of the session.
    offer_path_ = dir_ + "/offer.sock";
    auto peer = mux::MuxPeer::Start(plugin_->handshake().address,
                                    mux::MuxPeer::Options{.offer_path = offer_path_});
    ASSERT_TRUE(peer.ok()) << peer.error().Message();
    peer_ = std::move(*peer);
  }

  // kHost presents the client certificate, kNoCertificate speaks TLS without one, and kPlain uses
  // no TLS. If the plugin was started without TLS, server_pem_ is empty and all three give the
  // same plain channel.
  enum class Creds { kHost, kNoCertificate, kPlain };
  std::shared_ptr<grpc::Channel> Channel(Creds creds = Creds::kHost) {
    grpc::ChannelArguments args;
    // A connection of its own, so a stream of its own.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // -1 lifts the size limit. gRPC's default for received messages is 4 MiB, which the large
    // query answer in these tests exceeds.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    if (!server_pem_.empty() && creds != Creds::kPlain) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = server_pem_;
      if (creds == Creds::kHost) {
        ssl.pem_cert_chain = client_.cert_pem;
        ssl.pem_private_key = client_.key_pem;
      }
      credentials = grpc::SslCredentials(ssl);
      // The target is a socket path, which no certificate names. The check is made against
      // "localhost" instead, a name that the plugin's certificate carries.
      args.SetSslTargetNameOverride("localhost");
    }
    return grpc::CreateCustomChannel("unix:" + offer_path_, credentials, args);
  }

  // The stream IDs that the peer carried channels on.
  std::set<int64_t> PipedStreams() {
    std::set<int64_t> ids;
    for (const auto& ev : peer_->Events()) {
      if (Text(ev, "ev") == "piped") ids.insert(mux::IntField(ev, "id"));
    }
    return ids;
  }

  std::optional<base::json::Value> Record(std::string_view message,
                                          std::chrono::milliseconds wait = 5000ms) {
    return Parsed(plugin_->logs().WaitForMessage(message, wait));
  }

  // Nothing of the plugin is left in the directory: its socket and its private directory went
  // when it closed its listener.
  void ExpectNothingLeftBehind() {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      // The offer socket belongs to the peer, which is still running at this point, so it does not
      // count.
      if (name != "offer.sock") left.push_back(name);
    }
    EXPECT_THAT(left, ::testing::IsEmpty());
  }

  // Makes a channel of its own and so opens one more stream. Tests that count streams or their log
  // records must do so before calling this.
  void ShutdownAndExpectCleanExit() {
    plugin::Empty req, resp;
    grpc::Status status =
        plugin::GRPCController::NewStub(Channel())->Shutdown(Deadline(5000ms).get(), req, &resp);
    // The plugin may close the connection before its reply gets through, so a broken or cancelled
    // call is accepted as well. The proof of a clean shutdown is the exit status below.
    EXPECT_TRUE(status.ok() || status.error_code() == grpc::StatusCode::UNAVAILABLE ||
                status.error_code() == grpc::StatusCode::CANCELLED)
        << status.error_message();
    // The exit follows at once, also after a large answer: the library's shutdown once waited
    // 10 seconds for a thread that had polled for such a write.
    EXPECT_EQ(plugin_->Wait(5000ms), (std::optional<ExitStatus>{ExitStatus{0, 0}}));
    ExpectNothingLeftBehind();
  }

  // Calls of the three kinds from several threads on each of `channels` channels at once; the
  // number of calls that failed, with the first failure's text.
  std::pair<int, std::string> ConcurrentCalls(int channels) {
    std::vector<std::shared_ptr<grpc::Channel>> list;
    // A channel connects at its first call, not here, so the streams come into being while the
    // threads are already running.
    for (int i = 0; i < channels; ++i) list.push_back(Channel());
    std::atomic<int> failures{0};
    std::mutex mu;
    std::string first;
    std::vector<std::thread> threads;
    for (const auto& channel : list) {
      for (int t = 0; t < 3; ++t) {
        // The channel is captured by value, which gives each thread its own reference to it. The
        // rest is captured by reference, which works because all threads are joined before the
        // function returns.
        threads.emplace_back([&, channel] {
          // Each round makes the three calls one after the other; what runs at the same time is
          // the threads. With 4 channels that is 4 * 3 * 8 * 3 = 288 calls.
          for (int i = 0; i < 8; ++i) {
            for (const grpc::Status& status :
                 {CheckHealth(channel), QueryWithoutSettings(channel), CollectMetrics(channel)}) {
              if (status.ok()) continue;
              failures.fetch_add(1);
              // The counter is atomic, but the string is not, so the mutex guards it.
              std::lock_guard<std::mutex> lock(mu);
              if (first.empty()) first = status.error_message();
            }
          }
        });
      }
    }
    // Joining first is what allows `first` to be read without the lock below.
    for (auto& t : threads) t.join();
    return {failures.load(), first};
  }

  std::string dir_;
  std::string offer_path_;
  // Filled only when the plugin is started with TLS; it holds the certificate and key that a kHost
  // channel presents.
  internal::processprotocol::Certificate client_;
  // Empty without TLS, and Channel() takes that as the sign to use plain credentials.
  std::string server_pem_;
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<mux::MuxPeer> peer_;
};

TEST_F(MultiplexTest, OneConnectionCarriesConcurrentCallsOnSeveralStreams) {
  StartPlugin();
  const auto& hs = plugin_->handshake();
  ASSERT_EQ(hs.fields.size(), 7u) << hs.line;
  // The certificate field is empty without TLS but keeps its place, hence the two separators
  // before "true".
  EXPECT_EQ(hs.line, "1|2|unix|" + hs.address + "|grpc||true");
  // The socket is there before the line, bound by the process protocol itself.
  struct stat st {};
  ASSERT_EQ(::stat(hs.address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ConnectPeer();

  auto [failures, first] = ConcurrentCalls(4);
  EXPECT_EQ(failures, 0) << first;
  // The connecting side uses odd stream IDs, so four channels give 1, 3, 5 and 7. A higher ID
  // would mean that a channel had connected a second time.
  EXPECT_EQ(PipedStreams(), (std::set<int64_t>{1, 3, 5, 7}));

  auto accepting = Record("accepting initial connection");
  ASSERT_TRUE(accepting);
  EXPECT_EQ(Text(*accepting, "@level"), "debug");
  EXPECT_EQ(Text(*accepting, "addr"), hs.address);
  auto accepted = Record("initial server connection accepted");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(Text(*accepted, "@level"), "debug");
  // However many channels there are, the plugin accepts a single connection.
  EXPECT_EQ(plugin_->logs().CountMessage("initial server connection accepted"), 1u);
  // One stream per channel, each handed to the server.
  EXPECT_EQ(plugin_->logs().CountMessage("sending conn to default listener"), 4u);
  auto sent = Record("sending conn to default listener");
  ASSERT_TRUE(sent);
  EXPECT_EQ(Text(*sent, "@level"), "debug");

  ShutdownAndExpectCleanExit();
  // This record is written when serving ends with an error, as the tests with broken frames show.
  // An orderly shutdown must not produce it.
  EXPECT_EQ(plugin_->logs().CountMessage("grpc server"), 0u);
}

TEST_F(MultiplexTest, MessagesOfSeveralMebibytesCrossTheStreamWindowBothWays) {
  StartPlugin();
  ConnectPeer();
  auto channel = Channel();

  // Host to plugin: a health check of several MiB for a name nobody serves.
  health::HealthCheckRequest big_check;
  // 5 << 20 is 5242880 bytes, twenty times the receive window of 262144 bytes that a stream starts
  // with. The message can cross only if the plugin keeps reopening the window as it reads.
  big_check.set_service(std::string(5 << 20, 'x'));
  health::HealthCheckResponse checked;
  grpc::Status not_found =
      health::Health::NewStub(channel)->Check(Deadline().get(), big_check, &checked);
  // NOT_FOUND is the answer to a request that was read in full; a message refused for its size or
  // cut off on the way would give another code.
  EXPECT_EQ(not_found.error_code(), grpc::StatusCode::NOT_FOUND) << not_found.error_message();

  // Plugin to host: each of many queries without query text gets an error answer of its own.
  constexpr int kQueries = 6000;
  pluginv2::QueryDataRequest req;
  auto* settings = req.mutable_plugincontext()->mutable_datasourceinstancesettings();
  settings->set_id(1);
  settings->set_uid("cube");
  settings->set_url("http://127.0.0.1:1");
  settings->set_jsondata("{}");
  for (int i = 0; i < kQueries; ++i) {
    pluginv2::DataQuery* query = req.add_queries();
    // The number makes each reference ID unique, which matters because the responses are a map
    // keyed by it and equal IDs would fall together. The 700 letters give the size: 6000 * 700 is
    // 4200000 bytes, just above the 4194304 checked below, before digits and error texts are
    // added.
    query->set_refid(std::to_string(i) + std::string(700, 'r'));
    query->mutable_timerange()->set_fromepochms(1700000000000);
    query->mutable_timerange()->set_toepochms(1700000360000);
  }
  pluginv2::QueryDataResponse resp;
  grpc::Status status =
      pluginv2::Data::NewStub(channel)->QueryData(Deadline(30000ms).get(), req, &resp);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_GT(resp.ByteSizeLong(), size_t{4} << 20);
  ASSERT_EQ(resp.responses_size(), kQueries);
  int with_error = 0;
  // Adds 1 for each answer that carries an error text, so the sum equals kQueries only if every
  // query failed by itself.
  for (const auto& [ref, answer] : resp.responses()) with_error += !answer.error().empty();
  EXPECT_EQ(with_error, kQueries);
  // The stream is still good for the next call.
  EXPECT_TRUE(CheckHealth(channel).ok());
  ShutdownAndExpectCleanExit();
}

TEST_F(MultiplexTest, ClosingOneStreamAndResettingAnotherLeaveTheOthersWorking) {
  StartPlugin();
  ConnectPeer();
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 3; ++i) {
    channels.push_back(Channel());
    // The call makes the channel connect before the next one is created. That fixes the order:
    // channels 0, 1 and 2 get the streams 1, 3 and 5, on which the operations and the wait below
    // rely.
    ASSERT_TRUE(CheckHealth(channels.back()).ok()) << i;
  }
  peer_->Send(R"({"op":"close","conn":0})");
  peer_->Send(R"({"op":"reset","conn":1})");
  // The plugin ends its side of the closed stream too.
  auto fin = peer_->WaitForEvent("frame", [](const base::json::Value& ev) {
    // Flags are bits that can be combined, so FIN is tested with a mask; stream 1 is the one
    // closed as connection 0.
    return mux::IntField(ev, "id") == 1 && (mux::IntField(ev, "flags") & mux::kFlagFin);
  });
  EXPECT_TRUE(fin.has_value());
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(CheckHealth(channels[2]).ok());
    EXPECT_TRUE(QueryWithoutSettings(channels[2]).ok());
  }
  // The session must still accept new streams, not just carry on with the old one.
  EXPECT_TRUE(CheckHealth(Channel()).ok());
  // This waits for something that must not come, so a passing run spends the whole time; that is
  // why it is only 50 ms.
  EXPECT_FALSE(peer_->WaitForEvent("error", nullptr, 50ms).has_value());
  ShutdownAndExpectCleanExit();
}

TEST_F(MultiplexTest, APingIsAnsweredWithTheSameValue) {
  StartPlugin();
  ConnectPeer();
  // A ping with SYN and the value 0x0badcafe, straight onto the connection.
  peer_->Send(R"({"op":"raw","hex":"00020001000000000badcafe"})");
  // The value of a ping travels in the length field, and ID 0 means the session rather than a
  // stream. The flags must be exactly ACK, which tells the answer from a ping of the plugin's own.
  auto pong = peer_->WaitForEvent("frame", [](const base::json::Value& ev) {
    return mux::IntField(ev, "type") == mux::kTypePing &&
           mux::IntField(ev, "flags") == mux::kFlagAck && mux::IntField(ev, "id") == 0 &&
           mux::IntField(ev, "length") == 0x0badcafe;
  });
  EXPECT_TRUE(pong.has_value());
  EXPECT_TRUE(CheckHealth(Channel()).ok());
  ShutdownAndExpectCleanExit();
}

TEST_F(MultiplexTest, AFrameWithAnotherVersionEndsTheSessionAndServingCleanly) {
  StartPlugin();
  ConnectPeer();
  // Shows that the session works first, so that its end can be put down to the frame sent next.
  ASSERT_TRUE(CheckHealth(Channel()).ok());
  // The first byte is the protocol version: 1 here, where the valid ping in the test above has 0.
  peer_->Send(R"({"op":"raw","hex":"010200010000000000000009"})");
  auto away = peer_->WaitForEvent("frame", [](const base::json::Value& ev) {
    // A go-away frame carries its reason in the length field.
    return mux::IntField(ev, "type") == mux::kTypeGoAway &&
           mux::IntField(ev, "length") == mux::kGoAwayProtocolError;
  });
  EXPECT_TRUE(away.has_value());
  EXPECT_TRUE(peer_->WaitForEvent("closed").has_value());

  // Without its session nobody can reach the plugin any more: serving has ended, and the
  // process ends as it does when serving fails, with status 0 and its socket removed.
  EXPECT_EQ(plugin_->Wait(), (std::optional<ExitStatus>{ExitStatus{0, 0}}));
  auto version = Record("Invalid protocol version: 1");
  ASSERT_TRUE(version);
  EXPECT_EQ(Text(*version, "@level"), "error");
  EXPECT_EQ(Text(*version, "@module"), "mux");
  auto served = Record("grpc server");
  ASSERT_TRUE(served);
  EXPECT_EQ(Text(*served, "@level"), "error");
  EXPECT_EQ(Text(*served, "error"), "session shutdown");
  ExpectNothingLeftBehind();
}

TEST_F(MultiplexTest, CallsOnAStreamGetTheirServerSpanInTheCallersTrace) {
  auto collector = tools::testhost::OTLPCollectorPeer::Start();
  ASSERT_TRUE(collector.ok()) << collector.error().Message();
  StartOptions options = Options();
  options.env["OV_INSTANCE_OTLP_ADDRESS"] = (*collector)->Address();
  options.env["OV_INSTANCE_OTLP_SAMPLER_PARAM"] = "1";
  StartPlugin(false, options);
  ConnectPeer();
  auto headers = tools::testhost::CallerPropagationHeaders("4bf92f3577b34da6a3ce929d0e0e4736",
                                                           "00abbad3b4a0df1b", true);
  ASSERT_TRUE(headers.ok()) << headers.error().Message();
  auto ctx = Deadline(10000ms);
  ctx->AddMetadata("traceparent", headers->at("traceparent"));
  pluginv2::CheckHealthRequest req;
  pluginv2::CheckHealthResponse resp;
  ASSERT_TRUE(pluginv2::Diagnostics::NewStub(Channel())->CheckHealth(ctx.get(), req, &resp).ok());
  ShutdownAndExpectCleanExit();

  // The plugin has already exited, so these spans can only be ones that it sent before its end.
  auto spans = (*collector)->WaitForSpans({"pluginv2.Diagnostics/CheckHealth", "sdk.checkHealth"});
  const auto* server = tools::testhost::FindSpan(spans, "pluginv2.Diagnostics/CheckHealth");
  const auto* request = tools::testhost::FindSpan(spans, "sdk.checkHealth");
  ASSERT_TRUE(server && request) << spans.size() << " spans";
  EXPECT_EQ(Text(*server, "traceId"), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(Text(*server, "parentSpanId"), "00abbad3b4a0df1b");
  // This closes the chain: the caller's span is the parent of the server span, and the server span
  // is the parent of the handler's. The trace ID alone would not show that order.
  EXPECT_EQ(Text(*request, "parentSpanId"), Text(*server, "spanId"));
}

TEST_F(MultiplexTest, MutualTlsRunsInsideEachStream) {
  StartPlugin(/*tls=*/true);
  ASSERT_EQ(plugin_->handshake().fields.size(), 7u);
  ConnectPeer();
  auto [failures, first] = ConcurrentCalls(3);
  EXPECT_EQ(failures, 0) << first;

  // A client without a certificate, or without TLS at all, fails inside its own stream; the
  // session and the others go on.
  auto good = Channel();
  ASSERT_TRUE(CheckHealth(good).ok());
  // The shorter deadline limits how long a TLS handshake that cannot succeed may hold up the test.
  EXPECT_FALSE(CheckHealth(Channel(Creds::kNoCertificate), "plugin", 2000ms).ok());
  EXPECT_FALSE(CheckHealth(Channel(Creds::kPlain), "plugin", 2000ms).ok());
  EXPECT_TRUE(CheckHealth(good).ok());
  EXPECT_TRUE(QueryWithoutSettings(good).ok());
  // A failed TLS handshake is a matter of one stream; it must not show up as an error of the
  // session.
  EXPECT_FALSE(peer_->WaitForEvent("error", nullptr, 50ms).has_value());
  // The server listens privately, in a directory only this user can enter.
  std::vector<fs::path> private_dirs;
  // Sockets lie in the same directory, so only entries that are directories are collected. The
  // private one appears here because Options() points TMPDIR at dir_.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.is_directory()) private_dirs.push_back(entry.path());
  }
  ASSERT_EQ(private_dirs.size(), 1u);
  // perms::all also covers the set-ID and sticky bits, so the mode must be 0700 with none of those
  // set.
  EXPECT_EQ(fs::status(private_dirs[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  ShutdownAndExpectCleanExit();
}

TEST_F(MultiplexTest, AKnockForAnIdWithoutAListenerLeavesTheNextStreamToTheServer) {
  StartPlugin();
  ConnectPeer();
  auto channel = Channel();
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  // The context must outlive the stream that uses it; declared before it, it is destroyed after
  // it.
  auto stream = plugin::GRPCBroker::NewStub(channel)->StartStream(&ctx);
  plugin::ConnInfo info;
  info.set_service_id(5);
  info.mutable_knock()->set_knock(true);
  // A knock announces that the next stream is meant for the listener with this ID. Nothing listens
  // on 5, so the plugin must refuse it and not hold the next stream back.
  ASSERT_TRUE(stream->Write(info));
  auto failed = Record("brokered knock failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(Text(*failed, "error"), "received knock on ID 5 that doesn't have a listener");
  // A new channel opens the next stream. It has to reach the ordinary server, and the count below
  // confirms that none went to a brokered listener.
  EXPECT_TRUE(CheckHealth(Channel()).ok());
  EXPECT_EQ(plugin_->logs().CountMessage("sending conn to brokered listener"), 0u);
  ShutdownAndExpectCleanExit();
  // The plugin has exited, so the stream is over; its final status does not matter to the test.
  stream->Finish();
}

TEST_F(MultiplexTest, TheSocketHasItsGroupAndMode0660BeforeTheHandshake) {
  const gid_t gid = ::getgid();
  StartOptions options = Options();
  options.env["PLUGIN_UNIX_SOCKET_GROUP"] = std::to_string(gid);
  StartPlugin(/*tls=*/false, options);
  struct stat st {};
  // Checked before the peer connects, because the host may use the socket as soon as it has read
  // the handshake line.
  ASSERT_EQ(::stat(plugin_->handshake().address.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ConnectPeer();
  EXPECT_TRUE(CheckHealth(Channel()).ok());
  ShutdownAndExpectCleanExit();

  // A group that does not exist: no handshake, and the socket is gone again.
  options.env["PLUGIN_UNIX_SOCKET_GROUP"] = "no-such-group-here";
  // The options still name the same directory, so the check at the end covers what this second
  // process created as well.
  auto run = tools::testhost::Run(options);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->status, (ExitStatus{0, 0}));
  EXPECT_EQ(run->out, "");
  EXPECT_THAT(run->err, HasSubstr(R"("@message":"plugin init error")"));
  EXPECT_THAT(run->err, HasSubstr(R"(failed to find gid from \"no-such-group-here\")"));
  ExpectNothingLeftBehind();
}

TEST_F(MultiplexTest, WithoutAHostConnectionServingEndsAfterFiveSeconds) {
  StartPlugin();
  ASSERT_TRUE(Record("accepting initial connection"));
  // Serving gives up after five seconds; the other three are leeway for starting and exiting on a
  // slow machine.
  auto status = plugin_->Wait(8000ms);
  EXPECT_EQ(status, (std::optional<ExitStatus>{ExitStatus{0, 0}}));
  auto served = Record("grpc server");
  ASSERT_TRUE(served);
  EXPECT_EQ(Text(*served, "error"), "timed out waiting for connection to be established");
  ExpectNothingLeftBehind();
}

// --- Bad input on the session, frame by frame from a connection of our own.

class BadSessionTest : public MultiplexTest {
 protected:
  std::unique_ptr<mux::RawPeer> ConnectRaw() {
    // Close-on-exec keeps the connection out of child processes. A copy inherited by one would
    // hold it open after this side had closed it.
    mux::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf always terminates the string. A path too long for the field is cut, and the connect
    // below then reports the failure.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", plugin_->handshake().address.c_str());
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return std::make_unique<mux::RawPeer>(std::move(fd));
  }
};

// The length is passed explicitly because a header contains zero bytes, and a string built from
// the pointer alone would end at the first one.
std::string Header(const mux::FrameHeader& header) {
  const mux::EncodedHeader raw = mux::EncodeHeader(header);
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

TEST_F(BadSessionTest, BrokenFramesEndTheSessionAndServingButNeverCrashTheProcess) {
  using mux::FrameHeader;
  struct Case {
    const char* name;
    std::string bytes;
    // The session's own line about it.
    const char* logged;
    // True where the plugin finds a violation of the protocol and tells the peer why before it
    // closes. Input that merely breaks off ends the session without that frame.
    bool go_away;
  };
  // A window update with SYN opens stream 1. The data cases need it, and sending it twice makes
  // the duplicate.
  const std::string syn =
      Header(FrameHeader{.type = mux::kTypeWindowUpdate, .flags = mux::kFlagSyn, .stream_id = 1});
  // 262145 is one byte more than the window of 262144, and only 1000 bytes follow, so the header
  // alone must be enough for the refusal. The truncated data announces 5000 bytes, well inside the
  // window, and stops after 100.
  const Case cases[] = {
      {"truncated header", Header(FrameHeader{.type = mux::kTypePing}).substr(0, 7),
       "Failed to read header: unexpected EOF", false},
      {"unknown type", Header(FrameHeader{.type = 4, .flags = mux::kFlagSyn, .stream_id = 1}),
       "Invalid message type: 4", true},
      {"another version", Header(FrameHeader{.version = 7, .type = mux::kTypePing}),
       "Invalid protocol version: 7", true},
      {"data beyond the window",
       syn + Header(FrameHeader{.type = mux::kTypeData, .stream_id = 1, .length = 262145}) +
           std::string(1000, 'x'),
       "receive window exceeded (stream: 1, remain: 262144, recv: 262145)", true},
      {"stream ID of the plugin's side",
       Header(FrameHeader{.type = mux::kTypeWindowUpdate, .flags = mux::kFlagSyn, .stream_id = 2}),
       "stream ID 2 cannot be opened by the remote end", true},
      {"duplicate stream", syn + syn, "duplicate stream declared", true},
      {"truncated data",
       syn + Header(FrameHeader{.type = mux::kTypeData, .stream_id = 1, .length = 5000}) +
           std::string(100, 'x'),
       "Failed to read stream data: unexpected EOF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends its process, so each needs a new one.
    StartPlugin();
    std::unique_ptr<mux::RawPeer> host = ConnectRaw();
    host->SendBytes(c.bytes);
    // Closes only the sending direction: the plugin sees the end of the input, while its go-away
    // frame can still be read here.
    host->CloseWrite();
    bool saw_go_away = false;
    // Reads until the plugin has closed the connection or five seconds pass without a frame.
    while (auto frame = host->Next(5000ms)) {
      if (frame->header.type == mux::kTypeGoAway &&
          frame->header.length == mux::kGoAwayProtocolError) {
        saw_go_away = true;
      }
    }
    EXPECT_EQ(saw_go_away, c.go_away);
    EXPECT_EQ(plugin_->Wait(), (std::optional<ExitStatus>{ExitStatus{0, 0}}));
    // The process has ended by now, so anything it logged is already written and a short wait will
    // do.
    auto logged = Record(c.logged, 1000ms);
    ASSERT_TRUE(logged);
    EXPECT_EQ(Text(*logged, "@level"), "error");
    EXPECT_TRUE(Record("grpc server", 1000ms));
    ExpectNothingLeftBehind();
    plugin_.reset();
  }
}

TEST_F(BadSessionTest, AFloodOfStreamsIsHeldToTheBacklogsAndTheSessionGoesOn) {
  StartPlugin();
  std::unique_ptr<mux::RawPeer> host = ConnectRaw();
  // Everything the plugin sends is read, so that its writes never wait for us.
  std::atomic<int> resets{0};
  // Atomic, like the other two, because the reader thread sets it while the test thread polls it.
  std::atomic<bool> pong{false};
  std::atomic<bool> go_away{false};
  std::thread reader([&] {
    while (auto frame = host->Next(10000ms)) {
      // A reset may come together with other flags, so the bit is masked out; the ping answer
      // below must carry ACK alone.
      if (frame->header.flags & mux::kFlagRst) resets.fetch_add(1);
      if (frame->header.type == mux::kTypeGoAway) go_away = true;
      if (frame->header.type == mux::kTypePing && frame->header.flags == mux::kFlagAck &&
          frame->header.length == 4242) {
        pong = true;
      }
    }
  });
  constexpr uint32_t kStreams = 3000;
  std::string flood;
  for (uint32_t i = 0; i < kStreams; ++i) {
    // Odd IDs in rising order, as the host's side must use them: 1, 3 and so on up to 2 * 2999 + 1
    // = 5999.
    flood += Header(mux::FrameHeader{
        .type = mux::kTypeWindowUpdate, .flags = mux::kFlagSyn, .stream_id = 2 * i + 1});
  }
  host->SendBytes(flood);
  // Sent behind the flood on the same connection, so its answer shows that the session got through
  // all 3000 openings and is still working.
  host->Send(mux::FrameHeader{.type = mux::kTypePing, .flags = mux::kFlagSyn, .length = 4242});
  // Polls every 10 ms for at most ten seconds and stops as soon as the answer is there.
  for (int i = 0; i < 1000 && !pong; ++i) std::this_thread::sleep_for(10ms);
  // From here to the join only EXPECT may be used: a failed ASSERT would return with the reader
  // still running, and destroying a thread that was not joined terminates the process.
  EXPECT_TRUE(pong.load());
  EXPECT_FALSE(go_away.load());
  // At most the connections being served and the two backlogs hold streams; the rest were reset.
  for (int i = 0; i < 500 && resets < static_cast<int>(kStreams - 3 * 256); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // At most 3 * 256 = 768 streams can be held, so at least 3000 - 768 = 2232 must have been reset.
  EXPECT_GE(resets.load(), static_cast<int>(kStreams - 3 * 256));
  EXPECT_TRUE(Record("backlog exceeded, forcing stream reset"));
  EXPECT_TRUE(Record("too many multiplexed connections, waiting for one to end"));
  // With no time to wait, nullopt means that the process is still running at this moment.
  EXPECT_EQ(plugin_->Wait(0ms), std::nullopt);

  // The host going away ends the session, serving and the process.
  host->CloseWrite();
  // The reader uses `host` and the local flags, so it must be finished before they go out of
  // scope. It stops once the plugin has closed its side.
  reader.join();
  EXPECT_EQ(plugin_->Wait(), (std::optional<ExitStatus>{ExitStatus{0, 0}}));
  ExpectNothingLeftBehind();
}

}  // namespace
