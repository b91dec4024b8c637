// The serving layer around handlers, through the real process protocol: panics stopped at the
// boundary, the request context of a call, and plain output relayed to the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "genproto/pluginv2/backend.grpc.pb.h"
#include "genproto/pluginv2/grpc_stdio.grpc.pb.h"
#include "tools/testhost/process_cores.h"
#include "tools/testhost/testhost.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tools::testhost::Plugin;
using namespace std::chrono_literals;

struct ThreadCores {
  std::string name;
  std::string cores;  // as the system lists them: "0-3,6"
};

std::vector<ThreadCores> CoresOfThreads(pid_t pid) {
  std::vector<ThreadCores> threads;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    ThreadCores thread;
    std::ifstream(task.path() / "comm") >> thread.name;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Cpus_allowed_list:", 0) == 0) {
        thread.cores = line.substr(line.find_first_not_of(" \t", line.find(':') + 1));
      }
    }
    // A thread that ended since the listing has nothing left to read.
    if (!thread.cores.empty()) threads.push_back(thread);
  }
  return threads;
}

// "0-3,6" as {0, 1, 2, 3, 6}.
std::set<int> ParseCores(const std::string& list) {
  std::set<int> cores;
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    const size_t dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int core = first; core <= last; ++core) cores.insert(core);
  }
  return cores;
}

// Gives every test its own plugin process, started in SetUp, so the log lines one test waits for
// can't come from another. Calls go over the plugin's real channel through the stub or the Query
// helper.
class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::testhost::StartOptions options;
    options.executable = GRPCPLUGIN_TEST_PLUGIN;
    auto started = Plugin::Start(options);
    // A fatal failure here makes gtest skip the test body, so the tests can use plugin_ and data_
    // without checking them.
    ASSERT_TRUE(started.ok()) << started.error().Message();
    plugin_ = std::move(started).value();
    data_ = pluginv2::Data::NewStub(plugin_->Channel());
  }

  // Sends one query whose ref id picks the behaviour of TestData::QueryData. Without a context, a
  // local one with a five-second deadline keeps a hung plugin from blocking the test. A context
  // passed in is used as it is, and must be fresh, since a ClientContext serves a single call.
  grpc::Status Query(const std::string& ref_id, pluginv2::QueryDataResponse* resp,
                     grpc::ClientContext* ctx = nullptr) {
    grpc::ClientContext local;
    if (!ctx) {
      local.set_deadline(std::chrono::system_clock::now() + 5s);
      ctx = &local;
    }
    pluginv2::QueryDataRequest req;
    req.add_queries()->set_refid(ref_id);
    return data_->QueryData(ctx, req, resp);
  }

  // Declared before the stub, so it is destroyed after it.
  std::unique_ptr<Plugin> plugin_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
};

TEST_F(ServingTest, APanickingHandlerFailsItsCallWithUnknownAndTheNextCallIsServed) {
  struct Case {
    const char* ref_id;
    const char* text;
  };
  // The three kinds of throw: a panic, a standard exception reported by its what() text, and a
  // value that is no exception class, where only the type can be named.
  const Case cases[] = {
      {"panic", "boom"},
      {"throw", "index 7 out of range"},
      {"throw-int", "exception of type int"},
  };
  for (const Case& c : cases) {
    pluginv2::QueryDataResponse resp;
    grpc::Status status = Query(c.ref_id, &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN) << c.ref_id;
    EXPECT_EQ(status.error_message(), std::string("panic triggered: ") + c.text);

    // Message and error text must match in the same line: in the "throw" round, the "boom" record
    // of the round before carries the same message.
    auto line = plugin_->logs().WaitFor([&](const std::string& l) {
      return l.find(R"("@message":"panic triggered")") != std::string::npos &&
             l.find(std::string(R"("error":")") + c.text + "\"") != std::string::npos;
    });
    ASSERT_NE(line, std::nullopt) << c.ref_id;
    EXPECT_THAT(*line, HasSubstr(R"("@level":"error")"));
    EXPECT_THAT(*line, HasSubstr(R"("stack":")"));

    pluginv2::QueryDataResponse ok;
    ASSERT_TRUE(Query("A", &ok).ok()) << "after " << c.ref_id;
    EXPECT_EQ(ok.responses().at("A").status(), 200);
  }
  // The stack of a panic is the one where it was raised.
  auto line = plugin_->logs().WaitForMessage("panic triggered");
  // Of the three cases only "panic" goes through base::ThrowPanic, so the stack looked for below
  // is that case's.
  ASSERT_NE(line, std::nullopt);
  EXPECT_THAT(*line, HasSubstr("ThrowPanic"));
}

TEST_F(ServingTest, APanicAfterAStreamedMessageStillEndsTheCallWithUnknown) {
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  // The request stays empty because the handler ignores it, sends one chunk and then panics.
  auto reader = data_->QueryChunkedData(&ctx, {});
  pluginv2::QueryChunkedDataResponse chunk;
  int received = 0;
  while (reader->Read(&chunk)) ++received;
  // Read has returned false by now, so Finish yields the final status. The count of 1 shows that
  // the panic didn't discard the chunk sent before it.
  grpc::Status status = reader->Finish();
  EXPECT_EQ(received, 1);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), "panic triggered: panic after a message was sent");
}

TEST_F(ServingTest, TheRequestContextCarriesMetadataAndDeadlineAndEndsWithTheCall) {
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    ctx.AddMetadata("x-test", "hello");
    pluginv2::QueryDataResponse resp;
    ASSERT_TRUE(Query("A", &resp, &ctx).ok());
    EXPECT_EQ(resp.responses().at("A").error(), "hello");
    EXPECT_EQ(resp.responses().at("A").errorsource(), "deadline");
  }
  {
    // A cancelled call ends the handler's wait instead of leaving it running for ten seconds.
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    std::thread canceller([&] {
      // Once the handler waits: a cancellation before the call reached it would end nothing.
      (void)plugin_->logs().WaitForMessage("waiting for the context to end", 10s);
      ctx.TryCancel();
    });
    grpc::Status status = Query("wait", &resp, &ctx);
    canceller.join();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED);
    auto line = plugin_->logs().WaitForMessage("context ended", 3s);
    ASSERT_NE(line, std::nullopt);
    EXPECT_THAT(*line, HasSubstr(R"("error":"context canceled")"));
  }
  // A call past its deadline ends the context with the deadline's error. The caller cancels the
  // call at that same deadline, and its cancellation may reach the plugin before the deadline
  // has passed there (the deadline counts from the call's arrival): the context then ends as
  // cancelled, rightly. A call whose deadline passed before it reached the handler shows
  // nothing. Either round is played again.
  for (int round = 0; round < 8; ++round) {
    const size_t seen = plugin_->logs().CountMessage("waiting for the context to end");
    const size_t ended = plugin_->logs().CountMessage("context ended");
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 200ms);
    pluginv2::QueryDataResponse resp;
    grpc::Status status = Query("wait", &resp, &ctx);
    // The caller's own deadline ends the call, unless the handler's answer, which it gives at
    // that same deadline, arrives first.
    EXPECT_TRUE(status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED ||
                (status.error_code() == grpc::StatusCode::UNKNOWN &&
                 status.error_message() == "context deadline exceeded"))
        << status.error_code() << " " << status.error_message();
    auto line = plugin_->logs().WaitFor(
        [&, n = size_t{0}](const std::string& l) mutable {
          return l.find(R"("@message":"context ended")") != std::string::npos && n++ == ended;
        },
        3s);
    if (!line) {
      ASSERT_EQ(plugin_->logs().CountMessage("waiting for the context to end"), seen)
          << "the handler saw the call, but its context did not end";
      continue;
    }
    if (line->find(R"("error":"context deadline exceeded")") != std::string::npos) return;
    EXPECT_THAT(*line, HasSubstr(R"("error":"context canceled")"));
  }
  ADD_FAILURE() << "no round ended the handler's context with the deadline's error";
}

TEST_F(ServingTest, AShutdownEndsTheQueriesInFlightAndTheProcessExitsWithZero) {
  constexpr int kQueries = 3;
  std::vector<grpc::Status> statuses(kQueries);
  std::vector<std::thread> callers;
  for (int i = 0; i < kQueries; ++i) {
    callers.emplace_back([&, i] {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 60s);
      pluginv2::QueryDataResponse resp;
      statuses[static_cast<size_t>(i)] = Query("wait", &resp, &ctx);
    });
  }
  for (size_t seen = 0; seen < kQueries;) {
    ASSERT_NE(plugin_->logs().WaitForMessage("waiting for the context to end", 10s), std::nullopt);
    seen = plugin_->logs().CountMessage("waiting for the context to end");
  }
  ASSERT_FALSE(plugin_->Shutdown());
  EXPECT_EQ(plugin_->Wait(), (std::optional<tools::testhost::ExitStatus>{{0, 0}}));
  for (auto& caller : callers) caller.join();
  for (const grpc::Status& status : statuses) EXPECT_FALSE(status.ok());
  // Each handler's wait ended with the call, not with its own ten seconds.
  EXPECT_EQ(plugin_->logs().CountMessage("context ended"), static_cast<size_t>(kQueries));
  for (size_t i = 0; i < kQueries; ++i) {
    auto line = plugin_->logs().WaitFor(
        [n = size_t{0}, i](const std::string& l) mutable {
          return l.find(R"("@message":"context ended")") != std::string::npos && n++ == i;
        },
        1s);
    ASSERT_NE(line, std::nullopt);
    EXPECT_THAT(*line, HasSubstr(R"("error":"context canceled")"));
  }
}

TEST_F(ServingTest, PlainOutputAfterTheHandshakeReachesAStreamStdioCaller) {
  grpc::ClientContext stdio_ctx;
  stdio_ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  auto stdio = plugin::GRPCStdio::NewStub(plugin_->Channel())->StreamStdio(&stdio_ctx, {});

  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(Query("print", &resp).ok());

  std::map<int, std::string> got;
  plugin::StdioData data;
  // Each text is 13 bytes with its newline. Output may arrive in pieces and the channels in either
  // order, so the loop appends per channel until both are complete, or until Read fails, at the
  // latest when the five-second deadline passes.
  while (
      (got[plugin::StdioData::STDOUT].size() < 13 || got[plugin::StdioData::STDERR].size() < 13) &&
      stdio->Read(&data)) {
    EXPECT_FALSE(data.data().empty());
    got[data.channel()] += data.data();
  }
  EXPECT_EQ(got[plugin::StdioData::STDOUT], "plain stdout\n");
  EXPECT_EQ(got[plugin::StdioData::STDERR], "plain stderr\n");
  // Ends the stream from this side so that Finish need not wait for the plugin to close it. The
  // resulting status doesn't matter here.
  stdio_ctx.TryCancel();
  stdio->Finish();

  // The structured records still go to the standard error the process started with.
  EXPECT_NE(plugin_->logs().WaitForMessage("Serving plugin"), std::nullopt);
  // Plain output must arrive through the stream alone, not among the log lines as well.
  for (const std::string& line : plugin_->logs().Snapshot()) {
    EXPECT_NE(line, "plain stderr");
  }
  ASSERT_FALSE(plugin_->Shutdown());
  EXPECT_EQ(plugin_->Wait(), (std::optional<tools::testhost::ExitStatus>{{0, 0}}));
}

}  // namespace

TEST_F(ServingTest, EachQueryThreadKeepsToACoreOfItsOwnAndNoOtherThreadTakesOneOver) {
  const pid_t pid = plugin_->process().pid();
  std::string process_cores;
  for (const ThreadCores& t : CoresOfThreads(pid)) {
    if (t.name != "call-worker") process_cores = t.cores;
  }
  if (process_cores.find_first_of(",-") == std::string::npos) {
    GTEST_SKIP() << "the process may only use core " << process_cores;
  }
  constexpr int kQueries = 2;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::thread> callers;
  for (int i = 0; i < kQueries; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    contexts.back()->set_deadline(std::chrono::system_clock::now() + 60s);
    callers.emplace_back([&, ctx = contexts.back().get()] {
      pluginv2::QueryDataResponse resp;
      (void)Query("wait", &resp, ctx);
    });
  }
  for (size_t seen = 0; seen < kQueries;) {
    ASSERT_NE(plugin_->logs().WaitForMessage("waiting for the context to end", 10s), std::nullopt);
    seen = plugin_->logs().CountMessage("waiting for the context to end");
  }
  // A query's thread keeps to one core. Threads that others start, query threads among them,
  // run on the process's cores; so do gRPC's (named by gRPC), wherever they were started from.
  auto single_core_threads = [&](bool on_different_cores) {
    std::set<std::string> cores;
    size_t threads = 0;
    for (const ThreadCores& t : CoresOfThreads(pid)) {
      if (t.cores.find_first_of(",-") == std::string::npos) {
        ++threads;
        cores.insert(t.cores);
        EXPECT_EQ(t.name, "call-worker") << t.cores;
      } else {
        EXPECT_EQ(t.cores, process_cores) << t.name;
      }
    }
    if (on_different_cores) {
      EXPECT_EQ(cores.size(), threads) << "query threads share a core";
    }
    return threads;
  };
  // Two queries at once hold two cores.
  EXPECT_EQ(single_core_threads(true), static_cast<size_t>(kQueries));
  for (auto& ctx : contexts) ctx->TryCancel();
  for (auto& caller : callers) caller.join();
  // Answering hands the call back to gRPC, which may start threads then.
  for (int i = 0; i < 20; ++i) {
    pluginv2::QueryDataResponse ok;
    ASSERT_TRUE(Query("A", &ok).ok());
  }
  single_core_threads(false);
}

TEST_F(ServingTest, AfterTheHostConfinesThePluginToTwoCoresEveryThreadKeepsToThem) {
  const pid_t pid = plugin_->process().pid();
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(Query("A", &resp).ok());
  std::set<int> all = ParseCores(CoresOfThreads(pid).front().cores);
  if (all.size() < 3) GTEST_SKIP() << "needs three cores";
  // As `taskset -a -p` does: every thread of the process, call workers included.
  const std::set<int> two = {*all.rbegin(), *std::next(all.rbegin())};
  ASSERT_TRUE(tools::testhost::ConfineProcess(pid, std::vector<int>(two.begin(), two.end())));
  // Queries one at a time and two at once, so that workers are placed again and new ones start.
  for (int round = 0; round < 10; ++round) {
    std::thread other([&] {
      pluginv2::QueryDataResponse r;
      EXPECT_TRUE(Query("A", &r).ok());
    });
    pluginv2::QueryDataResponse r;
    EXPECT_TRUE(Query("A", &r).ok());
    other.join();
  }
  for (const ThreadCores& t : CoresOfThreads(pid)) {
    const std::set<int> cores = ParseCores(t.cores);
    EXPECT_TRUE(std::includes(two.begin(), two.end(), cores.begin(), cores.end()))
        << t.name << " runs on " << t.cores;
  }
}
