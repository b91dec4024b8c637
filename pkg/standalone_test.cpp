// The standalone debug mode of the real executable: a server started by hand with -standalone in
// a plugin tree below TMPDIR, the locator that a host-started process becomes, the clean-up on a
// signal, the kill step with decoys, and the starts that fall back to normal serving.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/temp_for_test.h"
#include "genproto/pluginv2/backend.grpc.pb.h"
#include "tools/testhost/testhost.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using tools::testhost::ExitStatus;
using tools::testhost::Plugin;
using tools::testhost::Process;
using namespace std::chrono_literals;

constexpr const char* kAddressVariable = "OV_PLUGIN_GRPC_ADDRESS_ORVANE_CUBE_DATASOURCE";
// The copy's own name: the kill step looks for it, and only the copy runs that file, so no
// other test's plugin process can be taken for one of this tree's.
constexpr const char* kExecutable = "cube-standalone-under-test";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (cond()) return true;
  }
  return cond();
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether a line of the plugin's standard error ends with text; standard error is read on its
// own task, so the line may come after the handshake.
bool HasLine(const Plugin& plugin, const std::string& text) {
  return plugin.logs()
      .WaitFor([&](const std::string& line) { return line.ends_with(text); }, 10s)
      .has_value();
}

// A plugin tree as a developer has it: src/pkg (where the server is started) and src/dist with
// plugin.json and a copy of the executable.
class StandaloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base::MakeTempDir("ov-standalone-e2e");
    ASSERT_FALSE(root_.empty());
    pkg_ = fs::path(root_) / "src" / "pkg";
    dist_ = fs::path(root_) / "src" / "dist";
    fs::create_directories(pkg_);
    fs::create_directories(dist_);
    std::ofstream(dist_ / "plugin.json") << R"({"type":"datasource","id":"orvane-cube-datasource",)"
                                         << R"("executable":")" << kExecutable << R"("})";
    exe_ = (dist_ / kExecutable).string();
    fs::copy_file(tools::testhost::PluginExecutable(), exe_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The server as a developer starts it: by hand, without the host's variables.
  std::unique_ptr<Process> StartServer() {
    tools::testhost::StartOptions opts;
    opts.magic_cookie = false;
    opts.env[kAddressVariable] = std::nullopt;
    auto server = Process::Spawn(exe_, {"-standalone"}, tools::testhost::HostEnvironment(opts),
                                 pkg_.string());
    EXPECT_TRUE(server.ok()) << server.error().Message();
    if (!server.ok()) return nullptr;
    EXPECT_TRUE(Eventually([&] { return fs::exists(dist_ / "pid.txt"); }))
        << (*server)->StderrText();
    return std::move(server).value();
  }

  // The server ends with status 0 on the signal and leaves neither file behind.
  void StopAndExpectCleanedUp(Process& server, int sig) {
    server.Signal(sig);
    auto exited = server.Wait(20s);
    ASSERT_TRUE(exited.has_value());
    EXPECT_EQ(*exited, (ExitStatus{0, 0})) << server.StderrText();
    EXPECT_FALSE(fs::exists(dist_ / "standalone.txt"));
    EXPECT_FALSE(fs::exists(dist_ / "pid.txt"));
  }

  // A process started the way the host starts it, from the plugin directory.
  base::Result<std::unique_ptr<Plugin>> StartLikeTheHost() {
    tools::testhost::StartOptions opts;
    opts.executable = exe_;
    opts.env[kAddressVariable] = std::nullopt;
    return Plugin::Start(opts);
  }

  std::string root_;
  fs::path pkg_, dist_;
  std::string exe_;
};

TEST_F(StandaloneTest, ServerAnnouncesItselfServesOverTCPAndCleansUpOnInterrupt) {
  // Decoys: their command lines name the executable, but they run another program (a tail of
  // the executable's file, and of a file of that name that does not exist).
  tools::testhost::StartOptions plain;
  std::vector<std::unique_ptr<Process>> decoys;
  for (const std::string& file : {exe_, std::string(kExecutable)}) {
    auto decoy = Process::Spawn("/usr/bin/tail", {"-n", "0", "-f", "/dev/null", file},
                                tools::testhost::HostEnvironment(plain));
    ASSERT_TRUE(decoy.ok()) << decoy.error().Message();
    decoys.push_back(std::move(decoy).value());
  }

  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  for (const char* name : {"standalone.txt", "pid.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dist_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(ReadFile(dist_ / "pid.txt"), std::to_string(server->pid()));
  const std::string address = ReadFile(dist_ / "standalone.txt");
  ASSERT_THAT(address, MatchesRegex(":[0-9]+"));
  ASSERT_NE(address, ":0");  // the port the server got, not the one it asked for

  // The server answers the plugin services over plain TCP, and nothing of the process protocol.
  auto channel = grpc::CreateChannel("127.0.0.1" + address, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 20s))
      << server->StderrText();
  auto call = [] {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + 10s);
    return ctx;
  };
  pluginv2::CheckHealthResponse health;
  grpc::Status checked =
      pluginv2::Diagnostics::NewStub(channel)->CheckHealth(call().get(), {}, &health);
  ASSERT_TRUE(checked.ok()) << checked.error_message();
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(health.message(), "data source instance settings cannot be nil");
  pluginv2::QueryDataResponse data;
  grpc::Status queried = pluginv2::Data::NewStub(channel)->QueryData(call().get(), {}, &data);
  EXPECT_EQ(queried.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(queried.error_message(), "data source instance settings cannot be nil");
  pluginv2::ValidationResponse validation;
  EXPECT_EQ(pluginv2::AdmissionControl::NewStub(channel)
                ->ValidateAdmission(call().get(), {}, &validation)
                .error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(server->stderr_lines().WaitForMessage("Standalone plugin server").has_value());
  EXPECT_THAT(*server->stderr_lines().WaitForMessage("Standalone plugin server"),
              HasSubstr(R"("capabilities":["diagnostics","resources","data","stream"])"));

  // A process the host starts finds the files beside its executable and points at the server.
  auto locator = StartLikeTheHost();
  ASSERT_TRUE(locator.ok()) << locator.error().Message();
  EXPECT_EQ((*locator)->handshake().line, "1|2|tcp|" + address + "|grpc");
  EXPECT_TRUE((*locator)->logs().WaitForMessage("Running dummy plugin locator").has_value());
  const pid_t locator_pid = (*locator)->process().pid();
  EXPECT_TRUE(Alive(locator_pid)) << "the locator idles";

  StopAndExpectCleanedUp(*server, SIGINT);
  // The locator ran this plugin's executable: killed. The decoys run tail: left alone.
  auto locator_end = (*locator)->Wait(20s);
  ASSERT_TRUE(locator_end.has_value());
  EXPECT_EQ(locator_end->signal, SIGKILL);
  server->WaitForOutputsClosed(10s);
  std::string err = server->StderrText();
  EXPECT_THAT(err, HasSubstr("Killing process: " + std::to_string(locator_pid) + "\n"));
  for (const auto& decoy : decoys) {
    EXPECT_TRUE(Alive(decoy->pid()));
    EXPECT_THAT(err, HasSubstr("Skipping process: " + std::to_string(decoy->pid())));
  }
  EXPECT_THAT(err, Not(HasSubstr("Killing process: " + std::to_string(server->pid()))));
}

TEST_F(StandaloneTest, TerminateRemovesTheFilesOfAServerThatNeverHadACall) {
  auto server = StartServer();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server->stderr_lines().WaitForMessage("Standalone plugin server", 20s));
  StopAndExpectCleanedUp(*server, SIGTERM);
  EXPECT_TRUE(
      server->stderr_lines().WaitForMessage("Cleaning up standalone address and pid files"));
}

TEST_F(StandaloneTest, AnAddressInUseEndsTheServerWithStatusOneAndNoFilesLeft) {
  // A port held by a listener of this test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = ":" + std::to_string(ntohs(addr.sin_port));

  tools::testhost::StartOptions opts;
  opts.executable = exe_;
  opts.magic_cookie = false;
  opts.args = {"-standalone"};
  opts.working_dir = pkg_.string();
  opts.env[kAddressVariable] = address;
  auto run = tools::testhost::Run(opts);
  ::close(fd);
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(run->status, (ExitStatus{1, 0})) << run->err;
  EXPECT_THAT(run->err, HasSubstr("listen tcp " + address));
  // The files are written only once the server listens.
  EXPECT_THAT(run->err, ::testing::Not(HasSubstr("Creating standalone address and pid files")));
  EXPECT_FALSE(fs::exists(dist_ / "standalone.txt"));
  EXPECT_FALSE(fs::exists(dist_ / "pid.txt"));
}

TEST_F(StandaloneTest, AnAddressFileOfADeadServerLeadsToNormalServing) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::ofstream(dist_ / "standalone.txt") << ":1";
  std::ofstream(dist_ / "pid.txt") << dead;
  auto plugin = StartLikeTheHost();
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  EXPECT_EQ((*plugin)->handshake().network, "unix");
  EXPECT_TRUE(HasLine(**plugin, " Error: standalone server is not running"));
}

TEST_F(StandaloneTest, WithoutPluginJSONTheStandaloneOptionServesNormally) {
  fs::remove(dist_ / "plugin.json");
  tools::testhost::StartOptions opts;
  opts.executable = exe_;
  opts.args = {"-standalone"};
  opts.working_dir = pkg_.string();
  opts.env[kAddressVariable] = std::nullopt;
  auto plugin = Plugin::Start(opts);
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  EXPECT_EQ((*plugin)->handshake().network, "unix");
  EXPECT_TRUE(HasLine(**plugin,
                      " Error: plugin directory not found for plugin ID: orvane-cube-datasource"));
  EXPECT_FALSE(fs::exists(dist_ / "standalone.txt"));
}

TEST_F(StandaloneTest, TheAddressVariableAlonePointsAtAServer) {
  tools::testhost::StartOptions opts;
  opts.executable = exe_;
  opts.env[kAddressVariable] = ":6553";
  auto plugin = Plugin::Start(opts);
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  EXPECT_EQ((*plugin)->handshake().line, "1|2|tcp|:6553|grpc");
  auto started = (*plugin)->logs().WaitForMessage("Running dummy plugin locator");
  ASSERT_TRUE(started.has_value());
  EXPECT_THAT(*started, HasSubstr(R"("addr":":6553")"));
  EXPECT_THAT(*started, HasSubstr(R"("pid":"0")"));
}

}  // namespace
