// The services of the running executable: health, reflection, the plugin services, message
// limits, interrupts, shutdown and bad input on the socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "genproto/pluginv2/backend.grpc.pb.h"
#include "genproto/pluginv2/grpc_broker.grpc.pb.h"
#include "genproto/pluginv2/grpc_stdio.grpc.pb.h"
#include "genproto/pluginv2/health.grpc.pb.h"
#include "genproto/pluginv2/reflection_v1.grpc.pb.h"
#include "genproto/pluginv2/reflection_v1alpha.grpc.pb.h"
#include "tools/testhost/testhost.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::Pair;
using tools::testhost::ExitStatus;
using tools::testhost::Plugin;
using namespace std::chrono_literals;
namespace health = grpc::health::v1;

// Makes the context for one call; gRPC does not allow a context to be used again. The time limit
// runs from this moment, not from the start of the call. Deadline().get() inside a unary call is
// fine because the temporary lives until the full expression ends, but a streaming call needs the
// context in a variable that outlives the stream.
std::unique_ptr<grpc::ClientContext> Deadline(std::chrono::milliseconds d = 5000ms) {
  auto ctx = std::make_unique<grpc::ClientContext>();
  ctx->set_deadline(std::chrono::system_clock::now() + d);
  return ctx;
}

// Gives each test its own plugin process and a health stub on that process's channel, so a test
// may shut the plugin down or send it signals without touching the others.
class ServicesTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so the tests can use plugin_ and
  // health_ without checking them.
  void SetUp() override {
    auto started = Plugin::Start({});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    plugin_ = std::move(started).value();
    health_ = health::Health::NewStub(plugin_->Channel());
  }

  grpc::Status Check(const std::string& service, health::HealthCheckResponse* resp) {
    health::HealthCheckRequest req;
    req.set_service(service);
    return health_->Check(Deadline().get(), req, resp);
  }

  // Used after a disturbance to show that the process still answers. A failed assertion returns
  // from this helper only; the calling test runs on.
  void ExpectStillServing() {
    health::HealthCheckResponse resp;
    grpc::Status status = Check("plugin", &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.status(), health::HealthCheckResponse::SERVING);
  }

  // Declared before the stub, so the stub is destroyed first.
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<health::Health::Stub> health_;
};

TEST_F(ServicesTest, HealthKnowsTheServerAndThePluginAndNothingElse) {
  for (const char* name : {"", "plugin"}) {
    health::HealthCheckResponse resp;
    ASSERT_TRUE(Check(name, &resp).ok()) << name;
    EXPECT_EQ(resp.status(), health::HealthCheckResponse::SERVING) << name;
  }
  // pluginv2.Data is a service the plugin does serve, yet health has no entry for it: names are
  // looked up in the health list, not among the registered services.
  health::HealthCheckResponse resp;
  grpc::Status status = Check("pluginv2.Data", &resp);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(status.error_message(), "unknown service");

  health::HealthListResponse list;
  ASSERT_TRUE(health_->List(Deadline().get(), {}, &list).ok());
  // Copied into an ordered map because a protobuf map has no fixed order. ElementsAre then also
  // proves that there is no third entry.
  std::map<std::string, int> statuses;
  for (const auto& [name, r] : list.statuses()) statuses[name] = r.status();
  EXPECT_THAT(statuses, ElementsAre(Pair("", health::HealthCheckResponse::SERVING),
                                    Pair("plugin", health::HealthCheckResponse::SERVING)));
}

TEST_F(ServicesTest, HealthWatchSendsTheCurrentStatusAndUnknownForOthers) {
  // Watch differs from Check for a name it does not know: it sends SERVICE_UNKNOWN as a normal
  // message instead of failing the call.
  for (auto [name, want] : {std::pair{"plugin", health::HealthCheckResponse::SERVING},
                            std::pair{"other", health::HealthCheckResponse::SERVICE_UNKNOWN}}) {
    auto ctx = Deadline();
    health::HealthCheckRequest req;
    req.set_service(name);
    auto reader = health_->Watch(ctx.get(), req);
    health::HealthCheckResponse resp;
    ASSERT_TRUE(reader->Read(&resp)) << name;
    EXPECT_EQ(resp.status(), want) << name;
    // A watch stays open for later changes, so it is cancelled before Finish waits for its end.
    // The resulting status is of no interest here.
    ctx->TryCancel();
    reader->Finish();
  }
  ExpectStillServing();
}

// Asks three questions in turn over one reflection stream: the service list, the file that defines
// pluginv2.Data, and a symbol that does not exist. Gen supplies the generated types of one
// protocol version. The output parameters are written only when an answer arrives, so the caller's
// initial values show up as a mismatch otherwise.
template <class Gen>
std::vector<std::string> ListServices(const std::shared_ptr<grpc::Channel>& channel,
                                      std::string* symbol_file, int* missing_code) {
  auto stub = Gen::ServerReflection::NewStub(channel);
  auto ctx = Deadline();
  auto stream = stub->ServerReflectionInfo(ctx.get());
  typename Gen::ServerReflectionRequest req;
  req.set_list_services("");
  typename Gen::ServerReflectionResponse resp;
  std::vector<std::string> names;
  if (stream->Write(req) && stream->Read(&resp)) {
    for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  }
  // The request kinds share a oneof, so setting this one clears the list request and the same
  // message can be used again.
  req.set_file_containing_symbol("pluginv2.Data");
  if (stream->Write(req) && stream->Read(&resp) &&
      resp.file_descriptor_response().file_descriptor_proto_size() > 0) {
    // The answer carries the descriptor as serialized bytes, which have to be parsed before the
    // file's name and package can be read.
    google::protobuf::FileDescriptorProto file;
    file.ParseFromString(resp.file_descriptor_response().file_descriptor_proto(0));
    *symbol_file = file.name() + " " + file.package();
  }
  req.set_file_containing_symbol("x.Nop");
  if (stream->Write(req) && stream->Read(&resp)) *missing_code = resp.error_response().error_code();
  // Closing the sending side lets the server finish the stream; Finish then returns its final
  // status.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  return names;
}

// The two versions have the same message and service names in different namespaces. These structs
// give ListServices one set of names for both.
struct ReflectionV1 {
  using ServerReflection = grpc::reflection::v1::ServerReflection;
  using ServerReflectionRequest = grpc::reflection::v1::ServerReflectionRequest;
  using ServerReflectionResponse = grpc::reflection::v1::ServerReflectionResponse;
};
struct ReflectionV1Alpha {
  using ServerReflection = grpc::reflection::v1alpha::ServerReflection;
  using ServerReflectionRequest = grpc::reflection::v1alpha::ServerReflectionRequest;
  using ServerReflectionResponse = grpc::reflection::v1alpha::ServerReflectionResponse;
};

TEST_F(ServicesTest, ReflectionListsTheServicesUnderBothNames) {
  // Compared as a vector, so order and duplicates matter as well: the plugin must list the names
  // sorted, each once.
  const std::vector<std::string> want = {"grpc.health.v1.Health",
                                         "grpc.reflection.v1.ServerReflection",
                                         "grpc.reflection.v1alpha.ServerReflection",
                                         "plugin.GRPCBroker",
                                         "plugin.GRPCController",
                                         "plugin.GRPCStdio",
                                         "pluginv2.Data",
                                         "pluginv2.Diagnostics",
                                         "pluginv2.Resource",
                                         "pluginv2.Stream"};
  std::string file_v1, file_alpha;
  int missing_v1 = 0, missing_alpha = 0;
  EXPECT_EQ(ListServices<ReflectionV1>(plugin_->Channel(), &file_v1, &missing_v1), want);
  EXPECT_EQ(ListServices<ReflectionV1Alpha>(plugin_->Channel(), &file_alpha, &missing_alpha), want);
  EXPECT_EQ(file_v1, "genproto/pluginv2/backend.proto pluginv2");
  EXPECT_EQ(file_alpha, file_v1);
  EXPECT_EQ(missing_v1, static_cast<int>(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(missing_alpha, missing_v1);
}

TEST_F(ServicesTest, PluginServicesNeedDataSourceSettingsAndAdmissionAndConversionAreAbsent) {
  auto channel = plugin_->Channel();
  std::vector<std::pair<std::string, grpc::Status>> calls;
  pluginv2::CheckHealthResponse health;
  // CheckHealth reports the absent settings inside a successful response, so it is checked apart
  // from the calls gathered below, which fail with a status.
  grpc::Status checked = pluginv2::Diagnostics::NewStub(channel)->CheckHealth(
      Deadline().get(), pluginv2::CheckHealthRequest(), &health);
  ASSERT_TRUE(checked.ok()) << checked.error_message();
  EXPECT_EQ(health.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(health.message(), "data source instance settings cannot be nil");
  {
    pluginv2::QueryDataResponse resp;
    calls.emplace_back("QueryData", pluginv2::Data::NewStub(channel)->QueryData(
                                        Deadline().get(), pluginv2::QueryDataRequest(), &resp));
  }
  {
    auto ctx = Deadline();
    auto reader = pluginv2::Resource::NewStub(channel)->CallResource(ctx.get(), {});
    pluginv2::CallResourceResponse resp;
    // The stream is read to its end before Finish, which gives the status of the whole call.
    while (reader->Read(&resp)) {
    }
    calls.emplace_back("CallResource", reader->Finish());
  }
  {
    auto ctx = Deadline();
    auto reader = pluginv2::Stream::NewStub(channel)->RunStream(ctx.get(), {});
    pluginv2::StreamPacket packet;
    while (reader->Read(&packet)) {
    }
    calls.emplace_back("RunStream", reader->Finish());
  }
  {
    pluginv2::SubscribeStreamResponse resp;
    calls.emplace_back("SubscribeStream", pluginv2::Stream::NewStub(channel)->SubscribeStream(
                                              Deadline().get(), {}, &resp));
  }
  // The error must be the same whether the call was unary or streaming.
  for (const auto& [name, status] : calls) {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << name;
    EXPECT_EQ(status.error_message(), "data source instance settings cannot be nil") << name;
  }

  pluginv2::ValidationResponse validation;
  grpc::Status admission = pluginv2::AdmissionControl::NewStub(channel)->ValidateAdmission(
      Deadline().get(), {}, &validation);
  EXPECT_EQ(admission.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  pluginv2::ConversionResponse conversion;
  grpc::Status converted = pluginv2::ResourceConversion::NewStub(channel)->ConvertObjects(
      Deadline().get(), {}, &conversion);
  EXPECT_EQ(converted.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_NE(converted.error_message(), "unimplemented");  // unknown service, not our answer

  // The calls to the absent services are counted under their own service and method names.
  pluginv2::CollectMetricsResponse metrics;
  ASSERT_TRUE(
      pluginv2::Diagnostics::NewStub(channel)->CollectMetrics(Deadline().get(), {}, &metrics).ok());
  const std::string& text = metrics.metrics().prometheus();
  EXPECT_THAT(text, HasSubstr("grpc_server_handled_total{grpc_code=\"Unimplemented\","
                              "grpc_method=\"ValidateAdmission\","
                              "grpc_service=\"pluginv2.AdmissionControl\""));
  EXPECT_THAT(text, HasSubstr("grpc_server_started_total{grpc_method=\"ConvertObjects\","
                              "grpc_service=\"pluginv2.ResourceConversion\""));
  EXPECT_THAT(text, Not(HasSubstr("grpc_service=\"unknown\"")));
}

TEST_F(ServicesTest, RequestsUpTo16MiBAreAcceptedAndLargerOnesRefused) {
  // A request holding only the service name: tag, four-byte length, then the name itself.
  constexpr size_t kLimit = 16 * 1024 * 1024;
  health::HealthCheckRequest req;
  // The length is a varint, which takes four bytes from 2^21 up to 2^28 - 1. With one tag byte
  // that makes 5, so a name of 16777211 bytes gives exactly 16777216. The assertion below guards
  // this sum.
  req.set_service(std::string(kLimit - 5, 'x'));
  ASSERT_EQ(req.ByteSizeLong(), kLimit);
  health::HealthCheckResponse resp;
  // NOT_FOUND is the success case here: the request passed the size limit and reached the health
  // service, which does not know such a name.
  grpc::Status at_limit = health_->Check(Deadline(10s).get(), req, &resp);
  EXPECT_EQ(at_limit.error_code(), grpc::StatusCode::NOT_FOUND) << at_limit.error_message();

  // The length still fits in four bytes, so one more character makes the message exactly one byte
  // larger.
  req.mutable_service()->push_back('x');
  ASSERT_EQ(req.ByteSizeLong(), kLimit + 1);
  grpc::Status over = health_->Check(Deadline(10s).get(), req, &resp);
  EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << over.error_message();
  ExpectStillServing();
}

TEST_F(ServicesTest, InterruptsAreLoggedWithTheirCountAndIgnored) {
  for (int i = 1; i <= 2; ++i) {
    plugin_->Signal(SIGINT);
    // The next signal is sent only after this one is logged. Pending signals of the same number
    // merge into one, so two sent back to back could be counted once.
    auto line = plugin_->logs().WaitFor([&](const std::string& l) {
      return l.find("plugin received interrupt signal, ignoring") != std::string::npos &&
             l.find("\"count\":" + std::to_string(i)) != std::string::npos;
    });
    ASSERT_NE(line, std::nullopt) << "interrupt " << i;
    EXPECT_THAT(*line, HasSubstr(R"("@level":"trace")"));
  }
  ExpectStillServing();
  // A wait of zero only looks: no exit status means that the process is still running.
  EXPECT_EQ(plugin_->Wait(0ms), std::nullopt);
}

TEST_F(ServicesTest, TheBrokerStreamStaysOpenForTheHostUntilShutdown) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  auto stream = plugin::GRPCBroker::NewStub(plugin_->Channel())->StartStream(&ctx);
  plugin::ConnInfo info;
  info.set_service_id(1);
  info.mutable_knock()->set_knock(true);
  ASSERT_TRUE(stream->Write(info));
  info.clear_knock();
  info.set_service_id(2);
  ASSERT_TRUE(stream->Write(info));
  // Asked while the broker stream is open, which shows that the stream does not keep other calls
  // from being answered.
  ExpectStillServing();

  // Shutdown ends the stream with the server; nothing was ever sent on it.
  ASSERT_FALSE(plugin_->Shutdown());
  plugin::ConnInfo got;
  // Read returns false only once the stream has ended with no message left, so this covers both
  // the end and the silence before it.
  EXPECT_FALSE(stream->Read(&got));
  stream->Finish();
  EXPECT_EQ(plugin_->Wait(), (std::optional<ExitStatus>{ExitStatus{0, 0}}));
}

TEST_F(ServicesTest, ShutdownEndsTheProcessWithZeroAndRemovesTheSocket) {
  // A streaming call in flight must not hold the shutdown up.
  auto stdio_ctx = std::make_unique<grpc::ClientContext>();
  // The context has no deadline and the reader stays in scope, so the call is still open when the
  // shutdown begins. The reader is declared after its context and is destroyed before it.
  auto stdio = plugin::GRPCStdio::NewStub(plugin_->Channel())->StreamStdio(stdio_ctx.get(), {});
  ExpectStillServing();

  ASSERT_FALSE(plugin_->Shutdown());
  auto status = plugin_->Wait();
  ASSERT_TRUE(status.has_value()) << "the plugin did not exit";
  EXPECT_EQ(*status, (ExitStatus{0, 0}));
  struct stat st {};
  // The handshake address is the socket's path; stat must fail because the file has been removed.
  EXPECT_NE(::stat(plugin_->handshake().address.c_str(), &st), 0);
  EXPECT_NE(plugin_->logs().WaitForMessage("Plugin server exited", 1000ms), std::nullopt);
}

// Tells from /proc whether a process has ended. A stat file that cannot be opened or read counts
// as gone.
bool Gone(pid_t pid) {
  // Killed and not yet reaped by its new parent is gone too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The line reads "pid (name) state ...", and the name may itself hold spaces or parentheses, so
  // the last one is the mark. In "42 (plug) Z 1" it is at index 8 and the state at index 10, where
  // Z means a zombie.
  const size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// Set in the copy of this test that starts the plugin and aborts: the file for the plugin's pid.
constexpr char kAbortingRoleEnv[] = "PKG_TEST_ABORTING_PID_FILE";

// A test process that aborts runs no destructor; the plugin it started must not outlive it. The
// aborting process is this test executable run again in that role (not a death test: those
// capture the child's standard error in a file under /tmp whatever TMPDIR says).
TEST(PluginLifetimeTest, ThePluginDiesWithAnAbortingTestProcess) {
  // Only the spawned copy has this variable, so the same test body plays both roles.
  if (const char* file = std::getenv(kAbortingRoleEnv)) {
    auto plugin = Plugin::Start({});
    if (!plugin.ok()) {
      std::fprintf(stderr, "start: %s\n", plugin.error().Message().c_str());
      // An exit code of 3 differs from the expected abort, and the parent prints this process's
      // standard error when the comparison fails.
      std::_Exit(3);
    }
    // The temporary stream is flushed and closed at the end of this statement. A named one would
    // lose the pid, since abort runs no destructors.
    std::ofstream(file) << (*plugin)->process().pid() << "\n";
    std::abort();
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // This process's own pid in the name keeps test runs at the same time apart.
  const std::string pid_file = dir + "/orphan-" + std::to_string(::getpid()) + ".pid";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // Added to a copy of the environment, so this process does not take on the aborting role itself.
  env.push_back(std::string(kAbortingRoleEnv) + "=" + pid_file);
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // Runs this same executable with a filter for just this test, whose names come from GoogleTest
  // and so follow a renaming.
  auto aborting = tools::testhost::Process::Spawn(
      std::filesystem::read_symlink("/proc/self/exe").string(),
      {"--gtest_filter=" + std::string(test->test_suite_name()) + "." + test->name()}, env);
  ASSERT_TRUE(aborting.ok()) << aborting.error().Message();
  auto ended = (*aborting)->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(ended.has_value()) << "the aborting test process did not end";
  EXPECT_EQ(*ended, (ExitStatus{-1, SIGABRT})) << (*aborting)->StderrText();
  // Stays 0 if the file is missing or holds no number. The assertion below must stop the test
  // then, because kill with pid 0 would signal the whole process group.
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  std::remove(pid_file.c_str());
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The plugin ends some time after its parent, not at the same instant, so its state is polled up
  // to a limit.
  while (!Gone(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(Gone(pid)) << "the plugin " << pid << " outlived the test process";
  // Cleans up after a failure, so that a surviving plugin does not stay behind on the machine.
  if (!Gone(pid)) ::kill(pid, SIGKILL);
}

// A connection of our own to the plugin's socket, for bytes that no gRPC client would send.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long for the field and still ends it with a NUL.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // On failure the descriptor is closed here and -1 returned; otherwise the caller owns it and
  // must close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServicesTest, BadBytesOnTheSocketAndVanishingClientsLeaveItServing) {
  using namespace std::string_view_literals;
  // Literals with NUL bytes as views of their whole length (the literal's own, so no count can
  // go past its end).
  const std::string inputs[] = {
      std::string("\x00\x01\x02garbage\xff\xfe"sv),
      "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n",
      // The HTTP/2 preface, then a frame header that promises more than ever comes.
      std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x10\x00\x04\x00\x00\x00\x00\x00"sv),
  };
  // Each input gets a connection of its own, and the plugin must still answer on the regular
  // channel after each one.
  for (const std::string& input : inputs) {
    int fd = Connect(plugin_->handshake().address);
    ASSERT_GE(fd, 0);
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the test process.
    ASSERT_EQ(::send(fd, input.data(), input.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(input.size()));
    // Takes whatever answer is there without waiting. Its content and even its absence are
    // ignored, since only the plugin's survival matters.
    char buf[256];
    ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    ::close(fd);
    ExpectStillServing();
  }

  // A client that goes away in the middle of a streaming call.
  {
    // This client has a channel object apart from the fixture's, and its reader, context and
    // channel all go away with the block.
    auto channel = plugin_->NewChannel({});
    auto ctx = std::make_unique<grpc::ClientContext>();
    health::HealthCheckRequest req;
    req.set_service("plugin");
    auto reader = health::Health::NewStub(channel)->Watch(ctx.get(), req);
    health::HealthCheckResponse resp;
    // Waiting for the first message makes sure that the call is running on the server before it is
    // dropped.
    ASSERT_TRUE(reader->Read(&resp));
    ctx->TryCancel();
  }
  ExpectStillServing();
  // A regular exit at the end shows that none of these clients left anything behind that blocks
  // the shutdown.
  ASSERT_FALSE(plugin_->Shutdown());
  EXPECT_EQ(plugin_->Wait(), (std::optional<ExitStatus>{ExitStatus{0, 0}}));
}

}  // namespace
