#include "backend/standalone_serve.h"

#include <fcntl.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "backend/grpcplugin/plugins.h"
#include "backend/log/logger.h"
#include "base/format.h"
#include "internal/processprotocol/registrar.h"
#include "internal/standalone/files.h"
#include "internal/standalone/kill.h"

namespace backend {

namespace {

namespace pp = internal::processprotocol;

// Interrupt and terminate signals, caught for as long as an instance lives: the handler only
// writes the signal's number to a pipe, which Wait reads.
class CaughtSignals {
 public:
  CaughtSignals() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    write_end_ = pipe_[1];
    struct sigaction action {};
    action.sa_handler = [](int sig) {
      int saved = errno;
      unsigned char byte = static_cast<unsigned char>(sig);
      (void)!::write(write_end_, &byte, 1);
      errno = saved;
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_int_);
    ::sigaction(SIGTERM, &action, &old_term_);
    // A thread that blocks them would never see them; this one must not.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  ~CaughtSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    write_end_ = -1;
    for (int fd : pipe_) {
      if (fd >= 0) ::close(fd);
    }
  }
  bool ok() const { return pipe_[0] >= 0; }

  // The next signal, or 0 once Wake was called.
  int Wait() {
    unsigned char byte = 0;
    for (;;) {
      ssize_t n = ::read(pipe_[0], &byte, 1);
      if (n < 0 && errno == EINTR) continue;
      return n == 1 ? byte : 0;
    }
  }
  void Wake() {
    unsigned char zero = 0;
    (void)!::write(pipe_[1], &zero, 1);
  }

 private:
  static inline volatile int write_end_ = -1;
  int pipe_[2] = {-1, -1};
  struct sigaction old_int_ {
  }, old_term_{};
};

// Runs fn when the scope ends.
template <class Fn>
class AtExit {
 public:
  explicit AtExit(Fn fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }

 private:
  Fn fn_;
};

template <class Server>
base::Error Register(const std::shared_ptr<Server>& server, const char* kind,
                     pp::Registrar& registrar, std::vector<std::string>& capabilities) {
  if (!server) return {};
  // The process protocol's broker is not served here; the plugin services do not use it.
  pp::Broker unused;
  if (base::Error err =
          grpcplugin::ServerGRPCPlugin<Server>(server).GRPCServer(unused, registrar)) {
    return err;
  }
  capabilities.push_back(kind);
  return {};
}

// The plugin services that opts has, in the order of the capability list.
base::Error RegisterServices(const grpcplugin::ServeOpts& services, pp::Registrar& registrar,
                             std::vector<std::string>& capabilities) {
  for (base::Error err :
       {Register(services.DiagnosticsServer, "diagnostics", registrar, capabilities),
        Register(services.ResourceServer, "resources", registrar, capabilities),
        Register(services.DataServer, "data", registrar, capabilities),
        Register(services.StreamServer, "stream", registrar, capabilities),
        Register(services.AdmissionServer, "admission", registrar, capabilities),
        Register(services.ConversionServer, "conversion", registrar, capabilities)}) {
    if (err) return err;
  }
  return {};
}

}  // namespace

std::string StandaloneListenAddress(const std::string& address) {
  if (address.starts_with(':')) return "127.0.0.1" + address;
  return address;
}

std::string BoundAddress(const std::string& address, int port) {
  if (!address.ends_with(":0")) return address;
  return address.substr(0, address.size() - 1) + std::to_string(port);
}

base::Error GracefulStandaloneServe(const std::string& address, const std::string& dir,
                                    const ServeOpts& opts) {
  if (address.empty()) return base::NewError("standalone address must be specified");
  if (dir.empty()) return base::NewError("directory must be specified");
  // Caught before the files exist rather than only once the server listens, and until the
  // clean-up is done: a signal that comes early stops the server as soon as it runs, and none
  // can end the process with the files left behind.
  CaughtSignals signals;
  if (!signals.ok()) return base::NewError("cannot catch signals: no pipe");

  auto services = GRPCServeOpts(opts);
  if (!services.ok()) return services.error();

  pp::ServerSettings settings = pp::ApplyServerOptions(defaultGRPCMiddlewares(opts));
  std::shared_ptr<const pp::CallGate> gate = settings.gate ? settings.gate : pp::PlainCallGate();
  grpc::ServerBuilder builder;
  pp::ConfigureBuilder(settings, builder);
  // A port that another server holds is an error here, not a second listener beside it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  pp::Registrar registrar(builder, *gate);
  std::vector<std::string> capabilities;
  if (base::Error err = RegisterServices(*services, registrar, capabilities)) return err;
  log::Default().Debug("Standalone plugin server", "capabilities", capabilities);

  std::string listen = StandaloneListenAddress(address);
  int port = 0;
  builder.AddListeningPort(listen, grpc::InsecureServerCredentials(), &port);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    return base::NewError(
        base::Format("listen tcp %s: the address is in use or not available", address));
  }
  // The files name the server once it listens, with the port it got for port 0: a port chosen
  // beforehand and bound afterwards could be taken by another process in between.
  if (base::Error err =
          internal::standalone::CreateStandaloneFiles(dir, BoundAddress(address, port))) {
    server->Shutdown(std::chrono::system_clock::now());
    return err;
  }
  AtExit clean_up([&dir] { internal::standalone::CleanUpStandaloneFiles(dir); });

  internal::standalone::KillOtherPluginProcesses(dir);

  if (settings.unknown_methods) settings.unknown_methods->Start();
  std::thread serving([&] {
    server->Wait();
    signals.Wake();
  });
  signals.Wait();
  // Calls still running are cancelled at once.
  server->Shutdown(std::chrono::system_clock::now());
  serving.join();
  if (settings.unknown_methods) settings.unknown_methods->Stop();
  log::Default().Debug("Plugin server exited");
  return {};
}

}  // namespace backend
