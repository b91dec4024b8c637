/*
 * Starts a plugin or another program as a child process, captures its output and connects to a
 * plugin over gRPC. Plugin::Start and Run both build the environment and call Process::Spawn,
 * where one long-lived thread forks and two reader threads per child gather its output under
 * locks. Start then waits for the first output line, parses it as the handshake and keeps the
 * address and certificates that NewChannel uses. Run waits for the exit and then for the outputs
 * to close before it copies them. Destroying a Process kills a child still running, reaps it and
 * joins the readers.
 */
#include "tools/testhost/testhost.h"

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "backend/grpcplugin/handshake.h"
#include "base/format.h"
#include "base/json_value.h"
#include "base/strings.h"
#include "genproto/pluginv2/grpc_controller.grpc.pb.h"
#include "internal/processprotocol/auto_mtls.h"

extern char** environ;

namespace tools::testhost {

namespace {

#ifndef TESTHOST_PLUGIN_EXECUTABLE
#define TESTHOST_PLUGIN_EXECUTABLE ""
#endif

// Starts a plugin that dies with the test process, however that ends (an abort or a crash runs
// no destructor): the child asks for SIGKILL when its parent goes. The kernel sends that signal
// when the thread that forked ends, so every child is forked by one thread that lives as long
// as the process. Returns the child's pid, or -1 with errno set.
// dir: the child's working directory, or nullptr for this process's.
pid_t SpawnDyingWithUs(const char* path, char* const* argv, char* const* envp, const char* dir,
                       int out, int err) {
  // One fork request, kept on the caller's stack. The caller blocks until done is set, so the
  // pointers need to stay valid only during the call.
  struct Job {
    const char* path;
    char* const* argv;
    char* const* envp;
    const char* dir;
    int out, err;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };
  // Never destroyed: the thread waits on them until the process ends.
  static std::mutex& mu = *new std::mutex;
  static std::condition_variable& cv = *new std::condition_variable;
  // The single request slot, guarded by mu. The caller that fills it also clears it, after seeing
  // done, so concurrent callers take turns.
  static Job* pending = nullptr;
  // Initialising a local static runs once even when several threads make the first call together,
  // so there is only one forking thread.
  static const bool started = [] {
    std::thread([] {
      std::unique_lock<std::mutex> lock(mu);
      for (;;) {
        // Testing done keeps this thread from forking the same job again before its caller has
        // cleared the slot.
        cv.wait(lock, [] { return pending != nullptr && !pending->done; });
        Job& job = *pending;
        // Exec in a child of this thread: between fork and exec only async-signal-safe calls.
        // A failed exec reports its errno through the pipe; a successful one closes it.
        const pid_t parent = ::getpid();
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
          job.error = errno;
        } else {
          job.pid = ::fork();
          if (job.pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the parent went before the request
            // Default signal dispositions and an empty mask, as under the host.
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            // Exec resets handlers by itself but leaves ignored signals ignored and keeps the
            // mask, so both are set here. The calls for SIGKILL and SIGSTOP fail, since those
            // cannot be changed, and the result is not needed.
            for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            const int in = ::open("/dev/null", O_RDONLY);
            if (in < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(job.out, STDOUT_FILENO) < 0 ||
                ::dup2(job.err, STDERR_FILENO) < 0) {
              ::_exit(127);
            }
            // If this process runs with a standard descriptor closed, open may return a number
            // from 0 to 2. That number is now one of the child's standard streams and must stay
            // open.
            if (in > STDERR_FILENO) ::close(in);
            // The directory changes first, so a relative path is looked up from dir. A failed
            // chdir skips execve, and its errno is reported in the same way.
            if (job.dir == nullptr || ::chdir(job.dir) == 0) ::execve(job.path, job.argv, job.envp);
            const int e = errno;
            (void)!::write(ready[1], &e, sizeof e);
            ::_exit(127);
          }
          if (job.pid < 0) job.error = errno;
          ::close(ready[1]);
          int e = 0;
          // This read blocks until the child execs or exits. Zero bytes mean that no error was
          // written; a whole int is the errno of a failed start, and that child is reaped here
          // because the caller gets no pid to wait for.
          if (job.pid > 0 && ::read(ready[0], &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
            int status;
            ::waitpid(job.pid, &status, 0);
            job.pid = -1;
            job.error = e;
          }
          ::close(ready[0]);
        }
        job.done = true;
        cv.notify_all();
      }
    }).detach();
    return true;
  }();
  (void)started;
  Job job{path, argv, envp, dir, out, err};
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [] { return pending == nullptr; });
  pending = &job;
  cv.notify_all();
  cv.wait(lock, [&] { return job.done; });
  pending = nullptr;
  cv.notify_all();
  // errno belongs to each thread and the fork ran on another, so the error travels in the job and
  // is set here for the caller.
  errno = job.error;
  return job.pid;
}

// Takes the error number as an argument, so that callers can save errno before cleanup calls
// change it.
base::Error SysError(std::string_view what, int err) {
  return base::NewError(base::Format("%s: %s", what, std::strerror(err)));
}

// Collects 6 bits per character and emits a byte as soon as 8 are there. For "TWE=" the values are
// 19, 22 and 4: after W there are 12 bits, giving 'M' with 4 left; after E there are 10, giving
// 'a' with 2 left. The '=' ends the loop and the leftover bits are dropped, so padding is
// optional. Line breaks and spaces are errors.
base::Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = value(c);
    if (v < 0) return base::NewError("certificate field is not base64");
    // Older bits shift out at the top of acc, which is well defined for an unsigned type. At most
    // the lowest 12 bits are still needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

base::Result<std::string> DerToPem(const std::string& der) {
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return base::NewError("certificate field is not a DER certificate");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  return pem;
}

// Takes ownership of fd and closes it after end of file or an error. End of file comes only when
// every copy of the write end is closed, including those inherited by processes the child started.
void ReadAll(int fd, const std::function<void(std::string_view)>& sink) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sink(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

// Builds the environment in layers where the later one wins: this process's variables, those of
// the host, then options.env, in which an empty optional removes a variable. A test can thus also
// replace or drop what the host sets.
std::vector<std::string> BuildEnvironment(const StartOptions& options,
                                          const std::string& client_cert) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    // Only the first '=' separates, so a value may contain more of them.
    size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  // What the host sets for every plugin it starts.
  env["PLUGIN_PROTOCOL_VERSIONS"] = "2";
  if (options.magic_cookie)
    env[backend::grpcplugin::kMagicCookieKey] = backend::grpcplugin::kMagicCookieValue;
  if (!client_cert.empty()) env["PLUGIN_CLIENT_CERT"] = client_cert;
  for (const auto& [key, value] : options.env) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Gives nullopt for a line that is not JSON or has no string "@message". That compares unequal to
// any text, so plain output on standard error never matches a message.
std::optional<std::string> MessageOf(const std::string& line) {
  auto doc = base::json::Parse(line);
  if (!doc.ok()) return std::nullopt;
  const auto* m = doc->Find("@message");
  if (!m || !m->is_string()) return std::nullopt;
  return m->as_string();
}

}  // namespace

std::string PluginExecutable() { return TESTHOST_PLUGIN_EXECUTABLE; }

// Reads core version, app version, network, address and protocol, separated by '|', then
// optionally a certificate and the multiplex flag. For example, 1|2|unix|/tmp/p.sock|grpc has five
// fields and sets neither server_cert nor multiplex. A seventh field must be exactly "true".
base::Result<Handshake> ParseHandshake(std::string_view line) {
  Handshake hs;
  hs.line = std::string(line);
  hs.fields = base::Split(line, "|");
  // Five fields: a line without the certificate field (the standalone mode's locator).
  if (hs.fields.size() < 5 || hs.fields.size() > 7) {
    return base::Errorf("handshake line %q has %d fields", line,
                        static_cast<int64_t>(hs.fields.size()));
  }
  auto core = base::ParseInt(hs.fields[0]);
  auto app = base::ParseInt(hs.fields[1]);
  if (!core.ok() || !app.ok()) return base::Errorf("handshake line %q: bad version", line);
  hs.core_version = static_cast<int>(*core);
  hs.app_version = static_cast<int>(*app);
  hs.network = hs.fields[2];
  hs.address = hs.fields[3];
  hs.protocol = hs.fields[4];
  if (hs.fields.size() > 5) hs.server_cert = hs.fields[5];
  if (hs.fields.size() == 7) {
    if (hs.fields[6] != "true") return base::Errorf("handshake line %q: bad seventh field", line);
    hs.multiplex = true;
  }
  return hs;
}

// ---- LogLines

std::vector<std::string> LogLines::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::optional<std::string> LogLines::WaitFor(const std::function<bool(const std::string&)>& pred,
                                             Milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  // The lock is held while pred runs, so pred must not call back into this object: std::mutex is
  // not recursive.
  std::unique_lock<std::mutex> lock(mu_);
  // Counts the lines already tested, so a wakeup tests only new ones. Lines logged before the call
  // are tested too.
  size_t checked = 0;
  for (;;) {
    for (; checked < lines_.size(); ++checked) {
      if (pred(lines_[checked])) return lines_[checked];
    }
    // Checked after the lines, so that a match among the last ones before closing is still found.
    if (closed_) return std::nullopt;
    // A timeout ends the wait only when no untested line has arrived; otherwise the loop goes
    // round once more to test it.
    if (cv_.wait_until(lock, until) == std::cv_status::timeout && checked == lines_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> LogLines::WaitForMessage(std::string_view message,
                                                    Milliseconds timeout) const {
  return WaitFor([&](const std::string& line) { return MessageOf(line) == message; }, timeout);
}

size_t LogLines::CountMessage(std::string_view message) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& line : lines_) n += MessageOf(line) == message;
  return n;
}

void LogLines::Add(std::string line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(std::move(line));
  cv_.notify_all();
}

// Wakes the waiters, so that a WaitFor without a match ends now and not at its timeout.
void LogLines::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- Process

std::vector<std::string> HostEnvironment(const StartOptions& options) {
  return BuildEnvironment(options, "");
}

base::Result<std::unique_ptr<Process>> Process::Spawn(const std::string& executable,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::string>& env,
                                                      const std::string& working_dir) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return SysError("pipe", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return SysError("pipe", e);
  }
  // These arrays point into the caller's strings. That is enough, because SpawnDyingWithUs returns
  // only after the child has its own copy of memory from fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  const pid_t pid =
      SpawnDyingWithUs(executable.c_str(), argv.data(), envp.data(),
                       working_dir.empty() ? nullptr : working_dir.c_str(), out[1], err[1]);
  // Saved before the closes, which may change errno. This process must give up its write ends, or
  // the readers would never see end of file and joining them would block.
  const int spawn_errno = errno;
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return SysError("start " + executable, spawn_errno);
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  // The readers use a plain pointer. It stays valid because the Process lives on the heap and its
  // destructor joins both threads before the members go.
  Process* raw = p.get();
  p->stdout_reader_ = std::thread([raw, fd = out[0]] {
    ReadAll(fd, [raw](std::string_view data) {
      std::lock_guard<std::mutex> lock(raw->mu_);
      raw->stdout_.append(data);
      raw->cv_.notify_all();
    });
    std::lock_guard<std::mutex> lock(raw->mu_);
    raw->stdout_closed_ = true;
    raw->cv_.notify_all();
  });
  p->stderr_reader_ = std::thread([raw, fd = err[0]] {
    std::string pending;
    ReadAll(fd, [&](std::string_view data) {
      {
        // This lock covers only stderr_. It is released before Add, which takes the lock of
        // stderr_lines_.
        std::lock_guard<std::mutex> lock(raw->mu_);
        raw->stderr_.append(data);
      }
      pending.append(data);
      // The lines of a read are taken first and dropped together: dropping each one as it is
      // taken moved the rest of the read every time, work that grew with the square of a read
      // full of a busy plugin's log lines.
      size_t start = 0;
      // With "a\nb\nc" pending, the loop adds "a" and "b" and start ends at 4, so the erase leaves
      // "c" to be completed by the next read.
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        raw->stderr_lines_.Add(pending.substr(start, nl - start));
      }
      pending.erase(0, start);
    });
    // Output may end without a newline; what is left still counts as a line.
    if (!pending.empty()) raw->stderr_lines_.Add(pending);
    raw->stderr_lines_.Close();
  });
  return p;
}

Process::~Process() {
  // Once exit_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled. The kill comes before the joins because the readers run until the
  // child's pipe ends close.
  if (!exit_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

std::string Process::StdoutText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stdout_;
}

std::string Process::StderrText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

// Returns the first line of the whole output, without its newline, and consumes nothing, so a
// repeated call gives the same line. Returns nullopt on a timeout or when the output closes
// without a newline.
std::optional<std::string> Process::WaitForStdoutLine(Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  bool got = cv_.wait_for(
      lock, timeout, [&] { return stdout_.find('\n') != std::string::npos || stdout_closed_; });
  size_t nl = stdout_.find('\n');
  if (!got || nl == std::string::npos) return std::nullopt;
  return stdout_.substr(0, nl);
}

void Process::WaitForOutputsClosed(Milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return stdout_closed_; });
  // The standard error reader needs this lock to store its data, so holding it any longer could
  // keep that stream from being drained and closed.
  lock.unlock();
  // A predicate that accepts nothing makes WaitFor return only on closing or timeout. Both waits
  // get the full timeout, so together they may take twice as long.
  stderr_lines_.WaitFor([](const std::string&) { return false; }, timeout);
}

void Process::Signal(int sig) const {
  if (!exit_ && pid_ > 0) ::kill(pid_, sig);
}

std::optional<ExitStatus> Process::Wait(Milliseconds timeout) {
  // A child can be reaped only once, so its status is kept and given again to later callers.
  if (exit_) return exit_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      if (WIFEXITED(status)) {
        s.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
      }
      exit_ = s;
      return exit_;
    }
    // Tested after waitpid, so a timeout of zero still makes one check.
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(Milliseconds(2));
  }
}

// ---- Plugin

base::Result<std::unique_ptr<Plugin>> Plugin::Start(StartOptions options) {
  std::unique_ptr<Plugin> plugin(new Plugin());
  std::string client_cert;
  // Each start makes a new certificate. The child receives only the certificate, through its
  // environment; the key stays in this object for NewChannel.
  if (options.mutual_tls) {
    auto cert = internal::processprotocol::GenerateCertificate();
    if (!cert.ok()) return cert.error();
    plugin->client_cert_pem_ = cert->cert_pem;
    plugin->client_key_pem_ = cert->key_pem;
    client_cert = cert->cert_pem;
  }
  std::string exe = options.executable.empty() ? PluginExecutable() : options.executable;
  auto process = Process::Spawn(exe, options.args, BuildEnvironment(options, client_cert),
                                options.working_dir);
  if (!process.ok()) return process.error();
  // Stored before the handshake is read, so that on every error return below the Plugin's
  // destructor also ends the child.
  plugin->process_ = std::move(process).value();

  auto line = plugin->process_->WaitForStdoutLine(options.timeout);
  if (!line) {
    auto lines = plugin->process_->stderr_lines().Snapshot();
    return base::Errorf("no handshake line within %v; standard error: %s", options.timeout,
                        base::Join(lines, "\n"));
  }
  auto hs = ParseHandshake(*line);
  if (!hs.ok()) return hs.error();
  plugin->handshake_ = std::move(hs).value();
  // The handshake carries the certificate as base64 of DER, while gRPC's TLS options take PEM.
  if (!plugin->handshake_.server_cert.empty()) {
    auto der = Base64Decode(plugin->handshake_.server_cert);
    if (!der.ok()) return der.error();
    auto pem = DerToPem(*der);
    if (!pem.ok()) return pem.error();
    plugin->server_cert_pem_ = *pem;
  }
  return plugin;
}

Plugin::~Plugin() {
  if (!process_) return;
  // This must be asked before the reset, which kills a plugin still running. SIGKILL leaves a
  // process no chance to remove its socket file, so it is unlinked here in that case only.
  bool killed = !process_->Wait(Milliseconds(0));
  process_.reset();
  if (killed && handshake_.network == "unix" && !handshake_.address.empty()) {
    ::unlink(handshake_.address.c_str());
  }
}

std::shared_ptr<grpc::Channel> Plugin::Channel() {
  // The lock lets concurrent first callers share one channel; NewChannel creates a separate object
  // on each call.
  std::lock_guard lock(channel_mu_);
  if (!channel_) channel_ = NewChannel({});
  return channel_;
}

std::shared_ptr<grpc::Channel> Plugin::NewChannel(const ChannelOptions& options) const {
  grpc::ChannelArguments args;
  // In gRPC, -1 removes the message size limit.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  if (!options.deadline_checks) args.SetInt(GRPC_ARG_ENABLE_DEADLINE_CHECKS, 0);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (options.plain || server_cert_pem_.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    // The certificate from the handshake replaces gRPC's default roots, which would not know a
    // certificate the plugin made for itself.
    ssl.pem_root_certs = server_cert_pem_;
    if (options.client_certificate) {
      ssl.pem_cert_chain = client_cert_pem_;
      ssl.pem_private_key = client_key_pem_;
    }
    creds = grpc::SslCredentials(ssl);
    // The target is a socket path, not a host name, so the certificate is checked against
    // "localhost" instead.
    args.SetSslTargetNameOverride("localhost");
  }
  return grpc::CreateCustomChannel("unix:" + handshake_.address, creds, args);
}

base::Error Plugin::Shutdown() {
  auto stub = plugin::GRPCController::NewStub(Channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  plugin::Empty req, resp;
  grpc::Status status = stub->Shutdown(&ctx, req, &resp);
  // A plugin that is stopping may drop the connection before its reply arrives, so these two codes
  // count as success. Success does not mean that the process has ended; use Wait for that.
  if (status.ok() || status.error_code() == grpc::StatusCode::UNAVAILABLE ||
      status.error_code() == grpc::StatusCode::CANCELLED) {
    return {};
  }
  return base::Errorf("shutdown: %s", status.error_message());
}

base::Result<RunResult> Run(StartOptions options) {
  std::string exe = options.executable.empty() ? PluginExecutable() : options.executable;
  // No client certificate is passed, so mutual_tls has no effect in Run.
  auto process =
      Process::Spawn(exe, options.args, BuildEnvironment(options, ""), options.working_dir);
  if (!process.ok()) return process.error();
  auto status = (*process)->Wait(options.timeout);
  // The exit can be noticed before the readers have drained the pipes, so the outputs are awaited
  // before their text is copied. On a timeout the Process destructor kills the child.
  if (!status) return base::Errorf("%s did not end within %v", exe, options.timeout);
  (*process)->WaitForOutputsClosed(options.timeout);
  RunResult result;
  result.status = *status;
  result.out = (*process)->StdoutText();
  result.err = (*process)->StderrText();
  return result;
}

}  // namespace tools::testhost
