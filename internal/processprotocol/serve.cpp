#include "internal/processprotocol/serve.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/write_all.h"
#include "internal/multiplexer/bridge.h"
#include "internal/multiplexer/listener.h"
#include "internal/processprotocol/auto_mtls.h"
#include "internal/processprotocol/broker.h"
#include "internal/processprotocol/controller.h"
#include "internal/processprotocol/health.h"
#include "internal/processprotocol/interrupts.h"
#include "internal/processprotocol/listener.h"
#include "internal/processprotocol/reflection.h"
#include "internal/processprotocol/registrar.h"
#include "internal/processprotocol/stdio_relay.h"

namespace internal::processprotocol {

namespace {

constexpr std::string_view kMisconfigured =
    "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
    "key or value was set. Please notify the plugin author and report\n"
    "this as a bug.\n";
constexpr std::string_view kNotAPlugin =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

backend::log::Logger ProcessProtocolLogger() {
  backend::log::Options options;
  options.level = backend::log::Level::kTrace;
  return backend::log::Logger(std::move(options));
}

// Raised by the controller (or anything else that ends serving); the serving loop waits for it.
class StopSignal {
 public:
  void Raise() {
    std::lock_guard<base::Mutex> lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<base::Mutex> lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }
  bool raised() {
    std::lock_guard<base::Mutex> lock(mu_);
    return raised_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool raised_ = false;
};

// Ends the process unless the host started it: a misconfigured build and a run by hand end
// with status 1.
void CheckMagicCookie(const HandshakeConfig& hs) {
  if (hs.magic_cookie_key.empty() || hs.magic_cookie_value.empty()) {
    base::WriteAll(STDERR_FILENO, kMisconfigured);
    std::exit(1);
  }
  const char* cookie = std::getenv(hs.magic_cookie_key.c_str());
  if (cookie == nullptr || hs.magic_cookie_value != cookie) {
    base::WriteAll(STDERR_FILENO, kNotAPlugin);
    std::exit(1);
  }
}

// The protocol version both sides speak, and the plugins served under it. The pieces of the
// host's list that do not read as versions are reported on standard error.
struct ChosenVersion {
  int version = 0;
  const PluginSet* plugins = nullptr;
};

ChosenVersion ChooseVersion(ServeConfig& config) {
  const HandshakeConfig& hs = config.handshake;
  if (!config.plugins.empty()) config.versioned_plugins[hs.protocol_version] = config.plugins;
  std::vector<int> offered;
  for (const auto& [version, set] : config.versioned_plugins) offered.push_back(version);
  if (offered.empty()) offered.push_back(hs.protocol_version);
  VersionChoice choice = NegotiateVersion(Env("PLUGIN_PROTOCOL_VERSIONS"), offered);
  for (const std::string& piece : choice.invalid_pieces) {
    base::WriteAll(STDERR_FILENO, base::Format("server sent invalid plugin version %q", piece));
  }
  return ChosenVersion{choice.version, &config.versioned_plugins[choice.version]};
}

// The server's side of automatic mutual TLS, when the host sent its certificate: credentials
// that trust only the host's certificate, and our own certificate for the handshake line.
struct AutoMTLS {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  std::string cert_field;
};

// Ends the process with status 2 when no certificate of our own can be made.
AutoMTLS ConfigureAutoMTLS(const backend::log::Logger& logger) {
  AutoMTLS out;
  std::string client_cert = Env("PLUGIN_CLIENT_CERT");
  if (client_cert.empty()) return out;
  logger.Debug("configuring server automatic mTLS");
  int parsed = 0;
  std::string pool = CertificatePool(client_cert, &parsed);
  if (parsed == 0) logger.Error("client cert provided but failed to parse", "cert", client_cert);
  auto generated = GenerateCertificate();
  if (!generated.ok()) {
    logger.Error("failed to generate server certificate", "error", generated.error());
    std::exit(2);
  }
  if (base::Error err = CheckCertificate(*generated)) {
    logger.Error("failed to parse server certificate", "error", err);
    std::exit(2);
  }
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  // An empty pool trusts nobody: every client is refused.
  options.pem_root_certs = pool;
  options.pem_key_cert_pairs.push_back({generated->key_pem, generated->cert_pem});
  out.credentials = grpc::SslServerCredentials(options);
  out.cert_field = Base64NoPadding(generated->cert_der);
  return out;
}

// Without multiplexing the gRPC server listens on the host's socket itself, one gRPC
// connection per accepted connection. With it, the host's one connection carries a session
// whose streams are the server's connections: the process protocol listens on the host's
// socket, and the server adopts one end of a socket pair per stream or, with TLS, listens on a
// private socket so that each stream carries a TLS session of its own.
struct Transport {
  std::string path;  // the host's socket
  std::string multiplex_env;
  bool multiplexed = false;
  std::string group;
  std::optional<UnixListener> host_listener;
  std::optional<multiplexer::PrivateSocketPath> private_socket;
  std::unique_ptr<multiplexer::Listener> mux;
  // Empty when the streams reach the server over socket pairs.
  std::string server_address;
};

// Chooses the transport and, when multiplexed, opens the host's socket and the session on it.
base::Error OpenTransport(bool tls, const backend::log::Logger& logger, Transport& t) {
  t.multiplex_env = Env("PLUGIN_MULTIPLEX_GRPC");
  auto multiplex = base::ParseBool(t.multiplex_env);
  t.multiplexed = multiplex.ok() && *multiplex;
  t.group = Env("PLUGIN_UNIX_SOCKET_GROUP");
  if (!t.multiplexed) {
    t.server_address = "unix:" + t.path;
    return {};
  }
  auto listening = UnixListener::Listen(t.path);
  if (!listening.ok()) return listening.error();
  t.host_listener.emplace(std::move(*listening));
  if (!t.group.empty()) {
    if (base::Error err = SetGroupWritable(t.path, t.group, 0660)) return err;
  }
  if (tls) {
    auto private_path = multiplexer::PrivateSocketPath::Make();
    if (!private_path.ok()) return private_path.error();
    t.private_socket.emplace(std::move(*private_path));
    t.server_address = t.private_socket->uri();
  }
  t.mux = multiplexer::Listener::Start(t.host_listener->fd(), logger);
  return {};
}

// What the process protocol serves besides the plugins. Declared before the server, so that
// the server is gone before what its calls use.
struct ProtocolServices {
  Broker broker;
  HealthStatuses health;
  StopSignal stop;
};

// Registers the protocol's services and the plugins' on the builder, starting the output relay
// on the way.
base::Error RegisterServices(Registrar& registrar, const CallGate& gate, ProtocolServices& ps,
                             StdioRelay& relay, multiplexer::Listener* mux,
                             const PluginSet& plugin_set, const backend::log::Logger& logger) {
  ps.health.Set("", grpc::health::v1::HealthCheckResponse::SERVING);
  ps.health.Set("plugin", grpc::health::v1::HealthCheckResponse::SERVING);
  if (auto err = registrar.RegisterService("grpc.health.v1.Health", ps.health.NewService(gate))) {
    return err;
  }
  ServiceNames names = [&registrar] { return registrar.Names(); };
  if (auto err = registrar.RegisterService(kReflectionV1, NewReflectionV1Service(names, gate))) {
    return err;
  }
  if (auto err =
          registrar.RegisterService(kReflectionV1Alpha, NewReflectionV1AlphaService(names, gate))) {
    return err;
  }
  if (auto err =
          registrar.RegisterService("plugin.GRPCBroker", NewBrokerService(ps.broker, gate))) {
    return err;
  }
  if (mux) {
    ps.broker.OnKnock([&logger, mux](uint32_t id) {
      if (base::Error err = mux->Knock(id)) {
        logger.Error("brokered knock failed", "id", id, "error", err);
      }
    });
  }
  auto on_shutdown = [&ps] {
    ps.broker.Close();
    ps.stop.Raise();
  };
  if (auto err = registrar.RegisterService("plugin.GRPCController",
                                           NewControllerService(on_shutdown, gate))) {
    return err;
  }
  relay.Start();
  if (auto err = registrar.RegisterService("plugin.GRPCStdio", relay.NewService(gate))) {
    return err;
  }
  for (const auto& [name, member] : plugin_set) {
    auto* grpc_member = dynamic_cast<GRPCPlugin*>(member.get());
    if (!grpc_member) return base::Errorf("%q is not a GRPC-compatible plugin", name);
    if (base::Error err = grpc_member->GRPCServer(ps.broker, registrar)) {
      return base::Errorf("error registering %q: %s", name, err);
    }
  }
  return {};
}

// Tells the host where to connect: the handshake line on standard output (fd, the descriptor
// the process started with as its standard output).
void WriteHandshake(const Transport& t, int version, const std::string& cert_field,
                    const backend::log::Logger& logger, int fd) {
  logger.Debug("plugin address", "network", "unix", "address", t.path);
  HandshakeLine line;
  line.app_version = version;
  line.network = "unix";
  line.address = t.path;
  line.protocol = "grpc";
  line.server_cert = cert_field;
  line.multiplex_field = !t.multiplex_env.empty();
  // Interrupts are ignored from the moment the host can know the plugin: a host that sends one
  // right after reading the line must not end it.
  IgnoreInterrupts(logger);
  std::fflush(stdout);
  base::WriteAll(fd, FormatHandshakeLine(line) + "\n");
}

// What runs once the server has started, and the order it stops in.
struct Running {
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<UnknownMethods> unknown_methods;
  std::unique_ptr<multiplexer::StreamBridge> bridge;
  std::thread serving;
};

void Stop(Transport& t, Running& r, StdioRelay& relay, ProtocolServices& ps) {
  // The session goes first, so that no stream reaches the server while it stops.
  if (t.mux) t.mux->Close();
  if (r.bridge) r.bridge->Stop();
  if (r.serving.joinable()) r.serving.join();
  relay.Shutdown();
  ps.health.Shutdown();
  ps.broker.Close();
  r.server->Shutdown(std::chrono::system_clock::now());
  r.server->Wait();
  if (r.unknown_methods) r.unknown_methods->Stop();
  r.server.reset();
  if (t.host_listener) {
    t.host_listener->Close();
  } else {
    ::unlink(t.path.c_str());
  }
}

}  // namespace

void Serve(ServeConfig config) {
  CheckMagicCookie(config.handshake);
  const ChosenVersion chosen = ChooseVersion(config);

  backend::log::Logger logger = config.logger ? *config.logger : ProcessProtocolLogger();
  // The default logger must hold its copy of standard error before the streams are redirected.
  backend::log::Default();

  auto socket_path = UniqueSocketPath(SocketDirectory(Env("PLUGIN_UNIX_SOCKET_DIR")));
  if (!socket_path.ok()) {
    logger.Error("plugin init error", "error", socket_path.error());
    return;
  }
  const AutoMTLS mtls = ConfigureAutoMTLS(logger);

  auto relay = StdioRelay::Create(logger);
  if (!relay.ok()) {
    base::WriteAll(STDERR_FILENO,
                   base::Format("Error preparing plugin: %s\n", relay.error().Message()));
    std::exit(1);
  }

  Transport transport;
  transport.path = *socket_path;
  if (base::Error err = OpenTransport(mtls.credentials != nullptr, logger, transport)) {
    logger.Error("plugin init error", "error", err);
    return;
  }

  if (!config.grpc_server) {
    logger.Error("protocol init", "error", base::NewError("no gRPC server factory given"));
    return;
  }
  std::vector<ServerOption> extra;
  if (mtls.credentials) extra.push_back(Creds(mtls.credentials));
  ServerSettings settings = config.grpc_server(extra);
  std::shared_ptr<const CallGate> gate = settings.gate ? settings.gate : PlainCallGate();

  // The library stays initialised until the process exits. Its last shutdown joins its
  // background threads, and the poller that covers a socket whose writes would block sleeps
  // up to ten seconds before it looks again: when the server's destructor is the last user,
  // the process would linger that long after the host asked it to stop.
  grpc_init();

  ProtocolServices services;
  grpc::ServerBuilder builder;
  ConfigureBuilder(settings, builder);
  // Streams over socket pairs need no listening port.
  if (!transport.server_address.empty()) {
    builder.AddListeningPort(transport.server_address, settings.credentials
                                                           ? settings.credentials
                                                           : grpc::InsecureServerCredentials());
  }
  Registrar registrar(builder, *gate);
  if (base::Error err = RegisterServices(registrar, *gate, services, **relay, transport.mux.get(),
                                         *chosen.plugins, logger)) {
    logger.Error("protocol init", "error", err);
    return;
  }

  Running running;
  running.server = builder.BuildAndStart();
  if (!running.server) {
    logger.Error(
        "plugin init error", "error",
        base::NewError(base::Format(
            "listen unix %s: the server could not be started",
            transport.private_socket ? transport.private_socket->path() : transport.path)));
    if (!transport.multiplexed) ::unlink(transport.path.c_str());
    return;
  }
  running.unknown_methods = settings.unknown_methods;
  if (running.unknown_methods) running.unknown_methods->Start();
  if (transport.mux) {
    running.bridge = std::make_unique<multiplexer::StreamBridge>(
        transport.private_socket ? multiplexer::UnixSocket(transport.private_socket->path())
                                 : multiplexer::ServerSocketPair(running.server.get()),
        logger);
  }
  if (!transport.multiplexed && !transport.group.empty()) {
    if (base::Error err = SetGroupWritable(transport.path, transport.group, 0660)) {
      logger.Error("plugin init error", "error", err);
      Stop(transport, running, **relay, services);
      return;
    }
  }

  // Plain output goes to the relay from before the line: the host may call at once, and what a
  // handler prints before the redirection would land in the host's own reading of the line (or
  // among our records on standard error) instead of with the output relay's callers.
  const int original_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (original_stdout < 0) {
    logger.Warn("stdio redirection failed", "error",
                base::NewError(base::Format("dup: %s", std::strerror(errno))));
    WriteHandshake(transport, chosen.version, mtls.cert_field, logger, STDOUT_FILENO);
  } else {
    if (base::Error err = (*relay)->RedirectStandardStreams()) {
      logger.Warn("stdio redirection failed", "error", err);
    }
    WriteHandshake(transport, chosen.version, mtls.cert_field, logger, original_stdout);
    ::close(original_stdout);
  }

  if (transport.mux) {
    // The session's end is the end of serving: the host's only connection is gone.
    running.serving = std::thread([&] {
      base::Error err = running.bridge->ServeListener(*transport.mux);
      if (!services.stop.raised()) logger.Error("grpc server", "error", err);
      services.stop.Raise();
    });
  }

  services.stop.Wait();
  Stop(transport, running, **relay, services);
}

}  // namespace internal::processprotocol
