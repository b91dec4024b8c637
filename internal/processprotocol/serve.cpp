/*
 * Runs a plugin process from the start-up checks to the final cleanup. Serve verifies the cookie,
 * agrees on a version, picks a socket path, prepares TLS and the stdio relay, registers the
 * services and starts the gRPC server. Then it prints the handshake line, redirects the standard
 * streams and blocks on a StopSignal, which the controller or the end of a multiplexed session
 * raises. The line must follow the start of listening, because the host may connect as soon as it
 * reads it, and must precede the redirection, because it belongs on the original standard output.
 */
#include "internal/processprotocol/serve.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "internal/multiplexer/bridge.h"
#include "internal/multiplexer/listener.h"
#include "internal/processprotocol/auto_mtls.h"
#include "internal/processprotocol/broker.h"
#include "internal/processprotocol/controller.h"
#include "internal/processprotocol/health.h"
#include "internal/processprotocol/interrupts.h"
#include "internal/processprotocol/listener.h"
#include "internal/processprotocol/reflection.h"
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

// A write may take only part of the text, so the rest is tried again, as is a write cut short by a
// signal. Other errors drop the remainder silently.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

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

// Owns the services, because ServerBuilder keeps only raw pointers to them. It must therefore
// outlive the server, and the builder and gate it refers to must outlive its use.
class Registrar : public ServiceRegistrar {
 public:
  Registrar(grpc::ServerBuilder& builder, const CallGate& gate) : builder_(builder), gate_(gate) {}

  base::Error RegisterService(std::string full_name,
                              std::unique_ptr<grpc::Service> service) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked before the builder sees the service, so a duplicate leaves both the builder and the
    // list unchanged.
    if (!names_.insert(full_name).second) {
      return base::Errorf("duplicate service registration for %q", full_name);
    }
    builder_.RegisterService(service.get());
    services_.push_back(std::move(service));
    return {};
  }
  const CallGate& gate() const override { return gate_; }

  // Returns a copy made under the lock, since reflection calls ask for it from server threads. The
  // set yields the names in sorted order.
  std::vector<std::string> Names() const {
    std::lock_guard<std::mutex> lock(mu_);
    return {names_.begin(), names_.end()};
  }

 private:
  grpc::ServerBuilder& builder_;
  const CallGate& gate_;
  mutable std::mutex mu_;
  std::set<std::string> names_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
};

// Raised by the controller (or anything else that ends serving); the serving loop waits for it.
class StopSignal {
 public:
  // The flag is never reset, so raising twice is harmless and a Wait that starts after the raise
  // returns at once.
  void Raise() {
    std::lock_guard<std::mutex> lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }
  bool raised() {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace

// Blocks until serving ends. Failures before the handshake line either exit the process or are
// logged and return, so the host then sees no line.
void Serve(ServeConfig config) {
  const HandshakeConfig& hs = config.handshake;
  if (hs.magic_cookie_key.empty() || hs.magic_cookie_value.empty()) {
    WriteAll(STDERR_FILENO, kMisconfigured);
    std::exit(1);
  }
  const char* cookie = std::getenv(hs.magic_cookie_key.c_str());
  // An unset variable and a differing value are treated alike; the comparison is exact.
  if (cookie == nullptr || hs.magic_cookie_value != cookie) {
    WriteAll(STDERR_FILENO, kNotAPlugin);
    std::exit(1);
  }

  // The plain plugin set is filed under the handshake's version and replaces an entry already
  // there. With protocol_version 1 and versioned sets 1 and 2, set 1 is overwritten and 1 and 2
  // are offered.
  if (!config.plugins.empty()) config.versioned_plugins[hs.protocol_version] = config.plugins;
  std::vector<int> offered;
  for (const auto& [version, set] : config.versioned_plugins) offered.push_back(version);
  // Without plugin sets the handshake's own version is still offered, so the negotiation has a
  // candidate.
  if (offered.empty()) offered.push_back(hs.protocol_version);
  VersionChoice choice = NegotiateVersion(Env("PLUGIN_PROTOCOL_VERSIONS"), offered);
  for (const std::string& piece : choice.invalid_pieces) {
    WriteAll(STDERR_FILENO, base::Format("server sent invalid plugin version %q", piece));
  }
  // operator[] adds an empty set when the version has none; then only the built-in services are
  // registered.
  const PluginSet& plugin_set = config.versioned_plugins[choice.version];

  backend::log::Logger logger = config.logger ? *config.logger : ProcessProtocolLogger();
  // The default logger must hold its copy of standard error before the streams are redirected.
  backend::log::Default();

  auto socket_path = UniqueSocketPath(SocketDirectory(Env("PLUGIN_UNIX_SOCKET_DIR")));
  if (!socket_path.ok()) {
    logger.Error("plugin init error", "error", socket_path.error());
    return;
  }
  const std::string& path = *socket_path;

  std::shared_ptr<grpc::ServerCredentials> tls;
  std::string cert_field;
  // TLS depends on this variable alone: when it is empty, tls stays null and cert_field stays
  // empty.
  if (std::string client_cert = Env("PLUGIN_CLIENT_CERT"); !client_cert.empty()) {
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
    tls = grpc::SslServerCredentials(options);
    // Travels to the host in the handshake line.
    cert_field = Base64NoPadding(generated->cert_der);
  }

  auto relay = StdioRelay::Create(logger);
  if (!relay.ok()) {
    WriteAll(STDERR_FILENO, base::Format("Error preparing plugin: %s\n", relay.error().Message()));
    std::exit(1);
  }

  // Without multiplexing the gRPC server listens on the host's socket itself, one gRPC
  // connection per accepted connection. With it, the host's one connection carries a session
  // whose streams are the server's connections: the process protocol listens on the host's
  // socket, and the server adopts one end of a socket pair per stream or, with TLS, listens on a
  // private socket so that each stream carries a TLS session of its own.
  const std::string multiplex_env = Env("PLUGIN_MULTIPLEX_GRPC");
  auto multiplex = base::ParseBool(multiplex_env);
  // An empty or unparsable value means no multiplexing. The handshake field follows another rule:
  // with "false" this is false, yet multiplex_field is true because the variable was not empty.
  const bool multiplexed = multiplex.ok() && *multiplex;
  const std::string group = Env("PLUGIN_UNIX_SOCKET_GROUP");
  std::optional<UnixListener> host_listener;
  std::optional<multiplexer::PrivateSocketPath> private_socket;
  std::unique_ptr<multiplexer::Listener> mux;
  std::string server_address;
  if (multiplexed) {
    // With multiplexing the socket file exists from here on, so its group can be set right away.
    // Otherwise the gRPC server creates the file, and the group has to wait until that server has
    // started.
    auto listening = UnixListener::Listen(path);
    if (!listening.ok()) {
      logger.Error("plugin init error", "error", listening.error());
      return;
    }
    host_listener.emplace(std::move(*listening));
    if (!group.empty()) {
      if (base::Error err = SetGroupWritable(path, group, 0660)) {
        logger.Error("plugin init error", "error", err);
        return;
      }
    }
    // Without TLS server_address stays empty, which later tells the builder to open no port.
    if (tls) {
      auto private_path = multiplexer::PrivateSocketPath::Make();
      if (!private_path.ok()) {
        logger.Error("plugin init error", "error", private_path.error());
        return;
      }
      private_socket.emplace(std::move(*private_path));
      server_address = private_socket->uri();
    }
    mux = multiplexer::Listener::Start(host_listener->fd(), logger);
  } else {
    server_address = "unix:" + path;
  }

  if (!config.grpc_server) {
    logger.Error("protocol init", "error", base::NewError("no gRPC server factory given"));
    return;
  }
  // The factory receives the TLS credentials as an option; the port below uses whatever
  // credentials the returned settings hold.
  std::vector<ServerOption> extra;
  if (tls) extra.push_back(Creds(tls));
  ServerSettings settings = config.grpc_server(extra);
  std::shared_ptr<const CallGate> gate = settings.gate ? settings.gate : PlainCallGate();

  // Declared before the server, so that the server is gone before what its calls use.
  Broker broker;
  HealthStatuses health;
  StopSignal stop;
  grpc::ServerBuilder builder;
  ConfigureBuilder(settings, builder);
  // Streams over socket pairs need no listening port.
  if (!server_address.empty()) {
    builder.AddListeningPort(server_address, settings.credentials
                                                 ? settings.credentials
                                                 : grpc::InsecureServerCredentials());
  }
  // Declared before the server, as the server calls into the services it owns.
  Registrar registrar(builder, *gate);

  // Everything has to be registered before BuildAndStart. The first failure stops the sequence and
  // is logged in one place below.
  auto registration = [&]() -> base::Error {
    health.Set("", grpc::health::v1::HealthCheckResponse::SERVING);
    health.Set("plugin", grpc::health::v1::HealthCheckResponse::SERVING);
    if (auto err = registrar.RegisterService("grpc.health.v1.Health", health.NewService(*gate))) {
      return err;
    }
    // Evaluated per listing, so reflection also reports the plugin services that are registered
    // further down.
    ServiceNames names = [&registrar] { return registrar.Names(); };
    if (auto err = registrar.RegisterService(kReflectionV1, NewReflectionV1Service(names, *gate))) {
      return err;
    }
    if (auto err = registrar.RegisterService(kReflectionV1Alpha,
                                             NewReflectionV1AlphaService(names, *gate))) {
      return err;
    }
    if (auto err =
            registrar.RegisterService("plugin.GRPCBroker", NewBrokerService(broker, *gate))) {
      return err;
    }
    if (mux) {
      // The raw pointer is valid for as long as the broker lives, since mux is declared earlier
      // and destroyed later.
      broker.OnKnock([&logger, listener = mux.get()](uint32_t id) {
        if (base::Error err = listener->Knock(id)) {
          logger.Error("brokered knock failed", "id", id, "error", err);
        }
      });
    }
    // Only closes the broker and raises the signal. The teardown is left to Serve's own thread,
    // because server->Wait() inside a handler would wait for that same handler.
    auto on_shutdown = [&stop, &broker] {
      broker.Close();
      stop.Raise();
    };
    if (auto err = registrar.RegisterService("plugin.GRPCController",
                                             NewControllerService(on_shutdown, *gate))) {
      return err;
    }
    (*relay)->Start();
    if (auto err = registrar.RegisterService("plugin.GRPCStdio", (*relay)->NewService(*gate))) {
      return err;
    }
    // Members register in name order, as the set is a sorted map. A null member fails the cast and
    // gets the same error as one of the wrong kind.
    for (const auto& [name, member] : plugin_set) {
      auto* grpc_member = dynamic_cast<GRPCPlugin*>(member.get());
      if (!grpc_member) return base::Errorf("%q is not a GRPC-compatible plugin", name);
      if (base::Error err = grpc_member->GRPCServer(broker, registrar)) {
        return base::Errorf("error registering %q: %s", name, err);
      }
    }
    return {};
  };
  if (base::Error err = registration()) {
    logger.Error("protocol init", "error", err);
    return;
  }

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    logger.Error("plugin init error", "error",
                 base::NewError(base::Format("listen unix %s: the server could not be started",
                                             private_socket ? private_socket->path() : path)));
    // With multiplexing the destructor of host_listener removes the file instead.
    if (!multiplexed) ::unlink(path.c_str());
    return;
  }
  std::unique_ptr<multiplexer::StreamBridge> bridge;
  // Each stream of the session is joined to the server either through the private socket, where
  // TLS runs per stream, or through a socket pair handed to the server.
  if (mux) {
    bridge = std::make_unique<multiplexer::StreamBridge>(
        private_socket ? multiplexer::UnixSocket(private_socket->path())
                       : multiplexer::ServerSocketPair(server.get()),
        logger);
  }
  std::thread serving;
  auto close_listener = [&] {
    // The session goes first, so that no stream reaches the server while it stops.
    if (mux) mux->Close();
    if (bridge) bridge->Stop();
    // The thread uses mux and bridge and returns once the session is closed, so it is joined
    // before anything else is taken down. Without multiplexing it was never started.
    if (serving.joinable()) serving.join();
    (*relay)->Shutdown();
    // The relay, the health table and the broker are shut down first so that calls waiting on them
    // can finish.
    health.Shutdown();
    broker.Close();
    // A deadline of now cancels the calls still running instead of letting them delay the exit;
    // Wait then returns when the server has finished shutting down.
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    // Destroyed here, while the registrar, health table and broker that its handlers use still
    // exist.
    server.reset();
    if (host_listener) {
      host_listener->Close();
    } else {
      ::unlink(path.c_str());
    }
  };
  // The server has created the file by now, and the host has not been told of it yet, so it finds
  // the group and mode in place.
  if (!multiplexed && !group.empty()) {
    if (base::Error err = SetGroupWritable(path, group, 0660)) {
      logger.Error("plugin init error", "error", err);
      close_listener();
      return;
    }
  }

  logger.Debug("plugin address", "network", "unix", "address", path);
  HandshakeLine line;
  line.app_version = choice.version;
  line.network = "unix";
  line.address = path;
  line.protocol = "grpc";
  line.server_cert = cert_field;
  line.multiplex_field = !multiplex_env.empty();
  // Interrupts are ignored from the moment the host can know the plugin: a host that sends one
  // right after reading the line must not end it.
  IgnoreInterrupts(logger);
  // Text still buffered in stdout goes out first; WriteAll bypasses that buffer, and a later flush
  // would land in the redirected stream.
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, FormatHandshakeLine(line) + "\n");

  // Not fatal: the host already has the address, so serving goes on.
  if (base::Error err = (*relay)->RedirectStandardStreams()) {
    logger.Warn("stdio redirection failed", "error", err);
  }

  if (mux) {
    // The session's end is the end of serving: the host's only connection is gone.
    serving = std::thread([&] {
      base::Error err = bridge->ServeListener(*mux);
      // After a requested stop the end of the session is expected and not logged as an error.
      if (!stop.raised()) logger.Error("grpc server", "error", err);
      stop.Raise();
    });
  }

  // Woken by the controller or by the end of the session. The cleanup runs on this thread, where
  // joining the serving thread is possible.
  stop.Wait();
  close_listener();
}

}  // namespace internal::processprotocol
