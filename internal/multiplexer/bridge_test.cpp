// gRPC connections carried as streams of a session whose other end is an independent
// implementation of the protocol (the mux peer on node), as the host would carry them.
#include "internal/multiplexer/bridge.h"

#include <gmock/gmock.h>
#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/temp_for_test.h"
#include "internal/multiplexer/errors.h"
#include "internal/multiplexer/grpc_blob_for_test.h"
#include "internal/multiplexer/listener.h"
#include "internal/multiplexer/mux_peer.h"
#include "internal/multiplexer/raw_peer_for_test.h"

namespace internal::multiplexer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- A tiny service: "/test.Blob/Get" answers the decimal byte count it is sent with that many
// bytes of a pattern; the standard health service answers beside it.

std::string BlobPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 65536) & 0xff);
  return s;
}

// One unary call through the generic stub; the response bytes or the failed status.
struct CallResult {
  grpc::Status status;
  std::string body;
};

CallResult Call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                const std::string& request, std::chrono::milliseconds deadline = 20s) {
  grpc::GenericStub stub(channel);
  grpc::ByteBuffer receive;
  CallResult result{
      UnaryCall(stub, method, request, receive, std::chrono::system_clock::now() + deadline), ""};
  std::vector<grpc::Slice> slices;
  if (result.status.ok() && receive.Dump(&slices).ok()) {
    for (const grpc::Slice& s : slices) result.body.append(s.begin(), s.end());
  }
  return result;
}

CallResult Health(const std::shared_ptr<grpc::Channel>& channel,
                  std::chrono::milliseconds deadline = 20s) {
  return Call(channel, "/grpc.health.v1.Health/Check", "", deadline);
}

// Serving status SERVING of a HealthCheckResponse.
const std::string kServing("\x08\x01", 2);

// --- Certificates for mutual TLS, made on the spot.

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

KeyPair MakeSelfSigned(const char* common_name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, "DNS:localhost"},
        std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "digitalSignature,keyEncipherment,keyCertSign"},
        std::pair{NID_ext_key_usage, "serverAuth,clientAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  KeyPair pair;
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  pair.cert_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(bio, &data);
  pair.key_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

// --- The fixture: our listener on a socket, the gRPC server behind a stream bridge, the mux
// peer connected to the socket and offering a second socket for gRPC channels.

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept initialised for the whole run: every shutdown of the library waits for its
    // background threads, seconds per test.
    grpc_init();
  }
  void SetUp() override {
    grpc::EnableDefaultHealthCheckService(true);
    dir_ = base::MakeTempDir("mux-bridge");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    peer_.reset();
    if (listener_) listener_->Close();
    if (serving_.valid()) serving_.wait();
    bridge_.reset();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    listener_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts everything; with tls, the server requires the client certificate and listens on a
  // private socket, otherwise it adopts one end of a socket pair per stream.
  void Start(bool tls = false, size_t max_active = StreamBridge::kDefaultMaxActive) {
    const std::string session_path = dir_ + "/plugin.sock";
    listen_fd_ = ListenUnixForTest(session_path);
    ASSERT_TRUE(listen_fd_.valid());
    listener_ = Listener::Start(listen_fd_.get(), Logger());

    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&blob_);
    Dialer dial;
    if (tls) {
      server_keys_ = MakeSelfSigned("localhost");
      client_keys_ = MakeSelfSigned("host");
      grpc::SslServerCredentialsOptions options(
          GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
      options.pem_root_certs = client_keys_.cert_pem;
      options.pem_key_cert_pairs.push_back({server_keys_.key_pem, server_keys_.cert_pem});
      base::Result<PrivateSocketPath> path = PrivateSocketPath::Make();
      ASSERT_TRUE(path.ok()) << path.error().Message();
      private_path_.emplace(std::move(*path));
      builder.AddListeningPort(private_path_->uri(), grpc::SslServerCredentials(options));
      dial = UnixSocket(private_path_->path());
    }
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    if (!tls) dial = ServerSocketPair(server_.get());
    bridge_ = std::make_unique<StreamBridge>(dial, Logger(), max_active);
    serving_ =
        std::async(std::launch::async, [this] { return bridge_->ServeListener(*listener_); });

    offer_path_ = dir_ + "/offer.sock";
    base::Result<std::unique_ptr<MuxPeer>> peer =
        MuxPeer::Start(session_path, MuxPeer::Options{.offer_path = offer_path_});
    ASSERT_TRUE(peer.ok()) << peer.error().Message();
    peer_ = std::move(*peer);
  }

  backend::log::Logger Logger() { return TestLogger(sink_); }

  // A channel with a connection of its own, which the peer carries as a stream of its own.
  std::shared_ptr<grpc::Channel> Channel(std::shared_ptr<grpc::ChannelCredentials> creds = {}) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetSslTargetNameOverride("localhost");
    args.SetMaxReceiveMessageSize(64 << 20);
    if (!creds) creds = grpc::InsecureChannelCredentials();
    return grpc::CreateCustomChannel("unix:" + offer_path_, creds, args);
  }
  std::shared_ptr<grpc::ChannelCredentials> ClientTls(bool with_cert) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = server_keys_.cert_pem;
    if (with_cert) {
      options.pem_private_key = client_keys_.key_pem;
      options.pem_cert_chain = client_keys_.cert_pem;
    }
    return grpc::SslCredentials(options);
  }
  // Waits until the bridge pumps this many connections.
  bool ActiveBecomes(size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (bridge_->Active() == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_;
  std::string offer_path_;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  UniqueFd listen_fd_;
  std::unique_ptr<Listener> listener_;
  BlobService blob_{BlobPattern};
  KeyPair server_keys_;
  KeyPair client_keys_;
  std::optional<PrivateSocketPath> private_path_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<StreamBridge> bridge_;
  std::future<base::Error> serving_;
  std::unique_ptr<MuxPeer> peer_;
};

TEST_F(BridgeTest, SeveralStreamsCarryConcurrentCalls) {
  Start();
  constexpr int kChannels = 4;
  constexpr int kThreadsPerChannel = 4;
  constexpr int kCalls = 25;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kChannels; ++i) channels.push_back(Channel());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kChannels; ++c) {
    for (int t = 0; t < kThreadsPerChannel; ++t) {
      threads.emplace_back([&, c, t] {
        for (int i = 0; i < kCalls; ++i) {
          const size_t size = static_cast<size_t>((c * 1000 + t * 100 + i) * 37);
          CallResult blob = Call(channels[c], "/test.Blob/Get", std::to_string(size));
          CallResult health = Health(channels[c]);
          if (!blob.status.ok() || blob.body != BlobPattern(size) || !health.status.ok() ||
              health.body != kServing) {
            failures.fetch_add(1);
          }
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // One stream per channel, each handed to the server.
  std::set<int64_t> ids;
  for (const auto& ev : peer_->Events()) {
    if (Field(ev, "ev") == "piped") ids.insert(IntField(ev, "id"));
  }
  EXPECT_EQ(ids, (std::set<int64_t>{1, 3, 5, 7}));
  EXPECT_EQ(sink_->Records("sending conn to default listener").size(), 4u);
  EXPECT_EQ(bridge_->Active(), 4u);
}

TEST_F(BridgeTest, ResponsesOfSeveralMebibytesCrossTheWindow) {
  Start();
  std::shared_ptr<grpc::Channel> channel = Channel();
  for (size_t size : {size_t{6} << 20, (size_t{3} << 20) + 12345}) {
    CallResult result = Call(channel, "/test.Blob/Get", std::to_string(size));
    ASSERT_TRUE(result.status.ok()) << result.status.error_message();
    EXPECT_EQ(result.body.size(), size);
    EXPECT_TRUE(result.body == BlobPattern(size));
  }
}

TEST_F(BridgeTest, ClosingOneStreamAndResettingAnotherLeaveTheOthersWorking) {
  Start();
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 3; ++i) {
    channels.push_back(Channel());
    ASSERT_TRUE(Health(channels.back()).status.ok());
  }
  ASSERT_TRUE(ActiveBecomes(3));
  peer_->Send(R"({"op":"close","conn":0})");
  peer_->Send(R"({"op":"reset","conn":1})");
  // Both server connections end: the closed one once the server has seen the end of its
  // input and closed too, the reset one at once.
  EXPECT_TRUE(ActiveBecomes(1));
  for (int i = 0; i < 20; ++i) {
    CallResult result = Call(channels[2], "/test.Blob/Get", "300000");
    ASSERT_TRUE(result.status.ok()) << result.status.error_message();
    EXPECT_EQ(result.body.size(), 300000u);
  }
  // Our FIN for the closed stream reached the peer; the reset one got none.
  auto fin = peer_->WaitForEvent("frame", [](const base::json::Value& ev) {
    return IntField(ev, "id") == 1 && (IntField(ev, "flags") & kFlagFin);
  });
  EXPECT_TRUE(fin.has_value());
  // A new channel still gets a stream of its own.
  std::shared_ptr<grpc::Channel> fresh = Channel();
  EXPECT_TRUE(Health(fresh).status.ok());
  EXPECT_TRUE(ActiveBecomes(2));
}

TEST_F(BridgeTest, BeyondTheLimitAStreamWaitsUntilAConnectionEnds) {
  Start(/*tls=*/false, /*max_active=*/2);
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 2; ++i) {
    channels.push_back(Channel());
    ASSERT_TRUE(Health(channels.back()).status.ok());
  }
  std::shared_ptr<grpc::Channel> third = Channel();
  EXPECT_EQ(Health(third, 300ms).status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(bridge_->Active(), 2u);
  EXPECT_EQ(sink_->LevelOf("too many multiplexed connections"), "warn");
  // Once one of the two ends, the waiting stream reaches the server.
  peer_->Send(R"({"op":"reset","conn":0})");
  CallResult result = Health(third);
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_TRUE(Health(channels[1]).status.ok());
  EXPECT_EQ(bridge_->Active(), 2u);
}

TEST_F(BridgeTest, MutualTlsRunsInsideTheStreams) {
  Start(/*tls=*/true);
  std::shared_ptr<grpc::Channel> good = Channel(ClientTls(true));
  CallResult result = Call(good, "/test.Blob/Get", "1000000");
  ASSERT_TRUE(result.status.ok()) << result.status.error_message();
  EXPECT_TRUE(result.body == BlobPattern(1000000));

  // Without a client certificate the handshake inside the stream fails; the session and the
  // other connection are unaffected.
  std::shared_ptr<grpc::Channel> anonymous = Channel(ClientTls(false));
  EXPECT_FALSE(Health(anonymous).status.ok());
  std::shared_ptr<grpc::Channel> plain = Channel();
  EXPECT_FALSE(Health(plain).status.ok());
  EXPECT_TRUE(Health(good).status.ok());
  EXPECT_FALSE(peer_->WaitForEvent("error", nullptr, 100ms).has_value());
}

TEST_F(BridgeTest, PingsFromThePeerAreAnswered) {
  Start();
  for (int i = 0; i < 3; ++i) peer_->Send(R"({"op":"ping"})");
  for (int value = 0; value < 3; ++value) {
    auto pong = peer_->WaitForEvent("frame", [value](const base::json::Value& ev) {
      return IntField(ev, "type") == kTypePing && IntField(ev, "flags") == kFlagAck &&
             IntField(ev, "id") == 0 && IntField(ev, "length") == value;
    });
    EXPECT_TRUE(pong.has_value()) << value;
  }
  EXPECT_FALSE(peer_->WaitForEvent("error", nullptr, 100ms).has_value());
}

TEST_F(BridgeTest, RawStreamsEchoThroughOurSide) {
  // Streams for raw bytes, echoed by a plain accept loop instead of the gRPC server.
  const std::string session_path = dir_ + "/plugin.sock";
  listen_fd_ = ListenUnixForTest(session_path);
  ASSERT_TRUE(listen_fd_.valid());
  listener_ = Listener::Start(listen_fd_.get(), Logger());
  std::vector<std::thread> echoes;
  std::thread acceptor([&] {
    for (;;) {
      base::Result<std::shared_ptr<Stream>> stream = listener_->Accept();
      if (!stream.ok()) return;
      echoes.emplace_back([s = *stream] {
        std::vector<uint8_t> buf(40000);
        for (;;) {
          base::Result<size_t> n = s->Read(buf);
          if (!n.ok()) break;
          if (s->Write(std::span<const uint8_t>(buf.data(), *n))) break;
        }
      });
    }
  });
  base::Result<std::unique_ptr<MuxPeer>> peer = MuxPeer::Start(session_path, {});
  ASSERT_TRUE(peer.ok()) << peer.error().Message();
  peer_ = std::move(*peer);
  constexpr size_t kSize = 1 << 20;
  for (int i = 0; i < 2; ++i) peer_->Send(R"({"op":"open"})");
  for (int64_t id : {1, 3}) {
    ASSERT_TRUE(
        peer_->WaitForEvent("opened", [id](const auto& ev) { return IntField(ev, "id") == id; }));
    peer_->Send(base::Format(R"({"op":"writepattern","id":%d,"size":%d})", id, kSize));
  }
  for (int64_t id : {1, 3}) {
    auto done = peer_->WaitForEvent(
        "data",
        [id](const auto& ev) {
          return IntField(ev, "id") == id && IntField(ev, "bytes") == static_cast<int64_t>(kSize);
        },
        30s);
    ASSERT_TRUE(done.has_value()) << id;
    std::string expected(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) expected[i] = static_cast<char>((i * 31 + id) & 0xff);
    unsigned char digest[32];
    EVP_Digest(expected.data(), expected.size(), digest, nullptr, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned char b : digest) {
      char two[3];
      std::snprintf(two, sizeof(two), "%02x", b);
      hex += two;
    }
    EXPECT_EQ(Field(*done, "sha256"), hex);
  }
  peer_.reset();
  listener_->Close();
  acceptor.join();
  for (auto& t : echoes) t.join();
}

TEST_F(BridgeTest, AWrongVersionFromThePeerEndsTheSession) {
  Start();
  ASSERT_TRUE(Health(Channel()).status.ok());
  // A ping header with version 1, sent by the peer's connection itself.
  peer_->Send(R"({"op":"raw","hex":"010200010000000000000009"})");
  auto away = peer_->WaitForEvent("frame", [](const base::json::Value& ev) {
    return IntField(ev, "type") == kTypeGoAway && IntField(ev, "length") == kGoAwayProtocolError;
  });
  EXPECT_TRUE(away.has_value());
  EXPECT_TRUE(peer_->WaitForEvent("closed").has_value());
  ASSERT_EQ(serving_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(base::Is(serving_.get(), ErrSessionShutdown()));
  EXPECT_EQ(sink_->LevelOf("Invalid protocol version: 1"), "error");
  EXPECT_TRUE(ActiveBecomes(0));
}

}  // namespace
}  // namespace internal::multiplexer
