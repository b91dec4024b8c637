// What carrying gRPC connections as streams of a multiplexed session costs: a large unary
// response straight over a Unix socket against the same response through a session, with the
// server reached through a socket pair or through a private listening socket; and the raw
// throughput of one stream.
//
// The host's side here is our own client session with a pump from a local socket, so the
// session paths pay for two pumps where a real host (whose client uses its streams directly)
// adds only the plugin's one.
#include <benchmark/benchmark.h>
#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <future>
#include <list>
#include <thread>

#include "base/temp_for_test.h"
#include "internal/multiplexer/bridge.h"
#include "internal/multiplexer/grpc_blob_for_test.h"
#include "internal/multiplexer/listener.h"
#include "internal/multiplexer/pump.h"
#include "internal/multiplexer/session.h"

namespace {

using namespace internal::multiplexer;
using namespace std::chrono_literals;

backend::log::Logger QuietLogger() {
  class Discard : public backend::log::Sink {
    void Write(std::string_view) override {}
  };
  backend::log::Options options;
  options.level = backend::log::Level::kError;
  options.sink = std::make_shared<Discard>();
  return backend::log::Logger(std::move(options));
}

std::shared_ptr<grpc::Channel> Channel(const std::string& path) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetMaxReceiveMessageSize(256 << 20);
  return grpc::CreateCustomChannel("unix:" + path, grpc::InsecureChannelCredentials(), args);
}

void CallBlob(grpc::GenericStub& stub, size_t size) {
  grpc::ByteBuffer receive;
  grpc::Status status = UnaryCall(stub, "/bench.Blob/Get", std::to_string(size), receive);
  if (!status.ok() || receive.Length() != size) std::abort();
}

enum class Route { kDirect, kSocketPair, kPrivateSocket };

// The server, and between it and the benchmark's channel either nothing or a whole session.
class Rig {
 public:
  explicit Rig(Route route) {
    dir_ = base::MakeTempDir("mux-bench");
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service_);
    builder.SetMaxSendMessageSize(256 << 20);
    if (route == Route::kDirect) {
      builder.AddListeningPort("unix:" + dir_ + "/direct.sock", grpc::InsecureServerCredentials());
      channel_path_ = dir_ + "/direct.sock";
    } else if (route == Route::kPrivateSocket) {
      private_path_.emplace(PrivateSocketPath::Make().value());
      builder.AddListeningPort(private_path_->uri(), grpc::InsecureServerCredentials());
    }
    server_ = builder.BuildAndStart();
    if (route == Route::kDirect) return;

    // The plugin's side.
    session_listen_ = ListenUnixForTest(dir_ + "/plugin.sock");
    listener_ = Listener::Start(session_listen_.get(), QuietLogger());
    bridge_ = std::make_unique<StreamBridge>(route == Route::kSocketPair
                                                 ? ServerSocketPair(server_.get())
                                                 : UnixSocket(private_path_->path()),
                                             QuietLogger());
    serving_ = std::thread([this] { (void)bridge_->ServeListener(*listener_); });

    // The host's side: a client session, each local connection pumped into a stream.
    UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir_ + "/plugin.sock").c_str(), sizeof(addr.sun_path) - 1);
    ::connect(conn.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    host_ = Session::Client(std::move(conn), SessionConfig{}, QuietLogger());
    channel_path_ = dir_ + "/host.sock";
    host_listen_ = ListenUnixForTest(channel_path_);
    host_accept_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(host_listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        base::Result<std::shared_ptr<Stream>> stream = host_->Open();
        if (!stream.ok()) return;
        host_pumps_.push_back(std::make_unique<Pump>(std::move(*stream), UniqueFd(fd)));
      }
    });
  }
  ~Rig() {
    if (host_listen_.valid()) {
      ::shutdown(host_listen_.get(), SHUT_RDWR);
      host_accept_.join();
      host_pumps_.clear();
      host_.reset();
      listener_->Close();
      serving_.join();
      bridge_.reset();
    }
    server_->Shutdown(std::chrono::system_clock::now() + 1s);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& channel_path() const { return channel_path_; }

 private:
  std::string dir_;
  BlobService service_{[](size_t n) { return std::string(n, 'x'); }};
  std::optional<PrivateSocketPath> private_path_;
  std::unique_ptr<grpc::Server> server_;
  UniqueFd session_listen_;
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<StreamBridge> bridge_;
  std::thread serving_;
  std::unique_ptr<Session> host_;
  UniqueFd host_listen_;
  std::thread host_accept_;
  std::list<std::unique_ptr<Pump>> host_pumps_;
  std::string channel_path_;
};

void BM_LargeResponse(benchmark::State& state, Route route) {
  grpc_init();
  {
    Rig rig(route);
    auto channel = Channel(rig.channel_path());
    grpc::GenericStub stub(channel);
    const size_t size = static_cast<size_t>(state.range(0));
    CallBlob(stub, size);  // connects
    for (auto _ : state) CallBlob(stub, size);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  }
  grpc_shutdown();
}

BENCHMARK_CAPTURE(BM_LargeResponse, direct_unix_socket, Route::kDirect)
    ->Arg(64 << 10)
    ->Arg(8 << 20)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LargeResponse, session_socket_pair, Route::kSocketPair)
    ->Arg(64 << 10)
    ->Arg(8 << 20)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_LargeResponse, session_private_socket, Route::kPrivateSocket)
    ->Arg(64 << 10)
    ->Arg(8 << 20)
    ->UseRealTime();

// One stream's bytes through the session alone: writer on one side, segments taken on the
// other.
void BM_StreamThroughput(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  auto server = Session::Server(UniqueFd(fds[0]), SessionConfig{}, QuietLogger());
  auto client = Session::Client(UniqueFd(fds[1]), SessionConfig{}, QuietLogger());
  std::shared_ptr<Stream> out = *client->Open();
  std::shared_ptr<Stream> in = *server->Accept();
  const std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0x5a);
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    for (;;) {
      base::Result<Segment> segment = in->ReadSegment();
      if (!segment.ok()) return;
      received.fetch_add(segment->bytes().size());
    }
  });
  size_t sent = 0;
  for (auto _ : state) {
    (void)out->Write(chunk);
    sent += chunk.size();
  }
  while (received.load() < sent) std::this_thread::yield();
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  (void)out->Close();
  reader.join();
}
BENCHMARK(BM_StreamThroughput)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
