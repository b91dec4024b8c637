// The stand-in host for tests: starts the real plugin executable the way the host does (the
// handshake environment with the magic cookie), reads and parses the handshake line, connects
// gRPC channels to the socket it names (with mutual TLS when asked), collects the JSON log lines
// of its standard error, and stops it.
//
//   auto plugin = Plugin::Start({});                  // the product executable, plain handshake
//   ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
//   auto stub = grpc::health::v1::Health::NewStub((*plugin)->Channel());
//   (*plugin)->logs().WaitForMessage("plugin address");
//   (*plugin)->Signal(SIGINT);
//   (*plugin)->Shutdown();                           // GRPCController.Shutdown
//   auto status = (*plugin)->Wait();                 // exit status, after at most the timeout
//
// Processes that should not get as far as a handshake (information options, a missing cookie)
// run to their end with Run().
#pragma once

#include <grpcpp/channel.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace tools::testhost {

using Milliseconds = std::chrono::milliseconds;

// The plugin executable of this build.
std::string PluginExecutable();

// Every member has an initializer, so that designated initializers may leave any of them out.
struct StartOptions {
  // Empty selects PluginExecutable().
  std::string executable{};
  std::vector<std::string> args{};
  // Applied over this process's environment and the handshake variables: a value sets a
  // variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env{};
  // Sets the magic cookie variable to the value the plugin expects.
  bool magic_cookie = true;
  // Generates a client certificate, passes it in PLUGIN_CLIENT_CERT and connects with it.
  bool mutual_tls = false;
  // How long Start() waits for the handshake line and Run() for the process to end.
  Milliseconds timeout{10000};
  // The process's working directory; empty keeps this process's.
  std::string working_dir{};
};

// The environment the host gives a plugin it starts with these options (without a client
// certificate), for processes started with Process::Spawn.
std::vector<std::string> HostEnvironment(const StartOptions& options);

// The fields of a handshake line.
struct Handshake {
  std::string line;  // without its newline
  std::vector<std::string> fields;
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  std::string server_cert;  // field 6: base64 DER without padding, or empty
  bool multiplex = false;   // a seventh field "true"
};
base::Result<Handshake> ParseHandshake(std::string_view line);

// The lines a process wrote to its standard error, in order; safe to read while they arrive.
class LogLines {
 public:
  std::vector<std::string> Snapshot() const;
  // The first line (from the start) that satisfies pred, waiting up to timeout for it.
  std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& pred,
                                     Milliseconds timeout = Milliseconds(5000)) const;
  // The first JSON line whose "@message" is message.
  std::optional<std::string> WaitForMessage(std::string_view message,
                                            Milliseconds timeout = Milliseconds(5000)) const;
  // How many JSON lines have "@message" equal to message right now.
  size_t CountMessage(std::string_view message) const;

  void Add(std::string line);
  void Close();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

struct ExitStatus {
  int code = -1;   // the exit status, or -1 when a signal ended the process
  int signal = 0;  // the signal that ended it, or 0
  bool operator==(const ExitStatus&) const = default;
};

// A started process with its standard output and standard error collected.
class Process {
 public:
  // An empty working_dir keeps this process's.
  static base::Result<std::unique_ptr<Process>> Spawn(const std::string& executable,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env,
                                                      const std::string& working_dir = "");
  // Kills the process when it still runs.
  ~Process();

  pid_t pid() const { return pid_; }
  const LogLines& stderr_lines() const { return stderr_lines_; }
  // Everything read from standard output and standard error so far.
  std::string StdoutText() const;
  std::string StderrText() const;
  // The first line of standard output, without its newline, once it is complete.
  std::optional<std::string> WaitForStdoutLine(Milliseconds timeout) const;
  // The complete outputs, once the process has ended and closed them.
  void WaitForOutputsClosed(Milliseconds timeout) const;

  void Signal(int sig) const;
  std::optional<ExitStatus> Wait(Milliseconds timeout);

 private:
  Process() = default;
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string stdout_;
  std::string stderr_;
  bool stdout_closed_ = false;
  LogLines stderr_lines_;
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

struct ChannelOptions {
  // With the plugin's certificate trusted: present the generated client certificate, or none.
  bool client_certificate = true;
  // Connect without TLS even when the handshake carries a certificate.
  bool plain = false;
  // End calls at their deadline on this side too. Without, a call's deadline only travels to
  // the plugin, and the caller decides itself how long it waits for the plugin's answer.
  bool deadline_checks = true;
};

// A plugin that has printed its handshake line.
class Plugin {
 public:
  static base::Result<std::unique_ptr<Plugin>> Start(StartOptions options);
  // Kills a plugin that still runs and removes the socket it could not remove itself.
  ~Plugin();

  const Handshake& handshake() const { return handshake_; }
  // One shared channel with the credentials the options asked for; callers on several threads
  // get the same one.
  std::shared_ptr<grpc::Channel> Channel();
  std::shared_ptr<grpc::Channel> NewChannel(const ChannelOptions& options) const;
  // The JSON log lines of standard error.
  const LogLines& logs() const { return process_->stderr_lines(); }
  Process& process() { return *process_; }

  void Signal(int sig) const { process_->Signal(sig); }
  // Calls GRPCController.Shutdown. The plugin may close the connection before it answers, so a
  // call that ends as unavailable or cancelled counts as sent.
  base::Error Shutdown();
  std::optional<ExitStatus> Wait(Milliseconds timeout = Milliseconds(10000)) {
    return process_->Wait(timeout);
  }

 private:
  Plugin() = default;
  std::unique_ptr<Process> process_;
  Handshake handshake_;
  std::string client_cert_pem_;
  std::string client_key_pem_;
  std::string server_cert_pem_;
  std::mutex channel_mu_;
  std::shared_ptr<grpc::Channel> channel_;
};

struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs the process to its end (it is killed after the timeout, which fails the run).
base::Result<RunResult> Run(StartOptions options);

}  // namespace tools::testhost
