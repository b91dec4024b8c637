/*
 * Runs the exporter against a gRPC server in the same process, reached over loopback. Each case
 * scripts the server's answers, exports one span through a new exporter and then checks the
 * returned error and the number of calls that arrived. Pauses are cut to milliseconds so that
 * retries finish quickly, except where a very long pause shows that the context can interrupt it.
 */
#include "backend/tracing/otlp_exporter.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "genproto/otlp/trace_service.grpc.pb.h"

namespace backend::tracing {
namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
using namespace std::chrono_literals;

// A loopback collector that answers the calls with the codes it is given, in turn (then OK),
// and counts the spans of the calls it accepts.
class ScriptedCollector final : public collector::TraceService::Service {
 public:
  explicit ScriptedCollector(std::deque<grpc::StatusCode> answers) : answers_(std::move(answers)) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, which BuildAndStart stores in port_; Address is
    // meaningful only after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
  }
  // Stops the server while the mutex and counters its handlers use still exist.
  ~ScriptedCollector() override { server_->Shutdown(); }

  grpc::Status Export(grpc::ServerContext*, const collector::ExportTraceServiceRequest* req,
                      collector::ExportTraceServiceResponse*) override {
    // Handlers run on gRPC's threads while the test reads the counters from its own.
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    if (!answers_.empty()) {
      grpc::StatusCode code = answers_.front();
      answers_.pop_front();
      return grpc::Status(code, "scripted");
    }
    // Counts the first group only, which is enough for the single span the tests send.
    spans_ += req->resource_spans(0).scope_spans(0).spans_size();
    return grpc::Status::OK;
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int spans() {
    std::lock_guard<std::mutex> lock(mu_);
    return spans_;
  }

 private:
  std::mutex mu_;
  std::deque<grpc::StatusCode> answers_;
  int calls_ = 0;
  int spans_ = 0;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// Resource and scope stay unset, so the request is also built along the null branches.
std::vector<SpanData> OneSpan() {
  SpanData s;
  s.name = "s";
  s.span_context = {NewTraceID(), NewSpanID(), kFlagSampled, {}, false};
  return {s};
}

OTLPExporterOptions QuickRetries() {
  OTLPExporterOptions o;
  o.initial_backoff = 5ms;
  o.max_backoff = 20ms;
  return o;
}

TEST(OTLPExporterTest, TransientFailuresAreTriedAgainOthersAreNot) {
  // Calls are the scripted failures that get retried plus the final answer: UNAVAILABLE and
  // ABORTED are followed by OK, which makes 3.
  struct Case {
    std::deque<grpc::StatusCode> answers;
    bool ok;
    int calls;
  } cases[] = {
      {{}, true, 1},
      {{grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::ABORTED}, true, 3},
      {{grpc::StatusCode::DEADLINE_EXCEEDED, grpc::StatusCode::DATA_LOSS}, true, 3},
      {{grpc::StatusCode::INVALID_ARGUMENT}, false, 1},
      {{grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::PERMISSION_DENIED}, false, 2},
      {{grpc::StatusCode::RESOURCE_EXHAUSTED}, false, 1},
  };
  for (auto& c : cases) {
    ScriptedCollector collector(c.answers);
    auto exporter = OTLPExporter::New(collector.Address(), QuickRetries());
    ASSERT_TRUE(exporter.ok());
    auto spans = OneSpan();
    base::Error err = (*exporter)->ExportSpans(base::Context::Background(), spans);
    EXPECT_EQ(!err, c.ok) << err.Message();
    EXPECT_EQ(collector.calls(), c.calls);
    EXPECT_EQ(collector.spans(), c.ok ? 1 : 0);
  }
}

TEST(OTLPExporterTest, RetriesStopWithTheContextAndAfterTheLongestElapsedTime) {
  // A collector that stays unavailable.
  std::deque<grpc::StatusCode> always(1000, grpc::StatusCode::UNAVAILABLE);
  {
    ScriptedCollector collector(always);
    OTLPExporterOptions options = QuickRetries();
    // With no time allowed, even the shortest pause passes the limit, so the first failure is
    // final.
    options.max_elapsed = base::Duration::zero();
    auto exporter = OTLPExporter::New(collector.Address(), options);
    ASSERT_TRUE(exporter.ok());
    auto spans = OneSpan();
    base::Error err = (*exporter)->ExportSpans(base::Context::Background(), spans);
    // 14 is the number of UNAVAILABLE, as ExportSpans prints it.
    EXPECT_NE(err.Message().find("code 14"), std::string::npos) << err.Message();
    EXPECT_EQ(collector.calls(), 1);
  }
  {
    ScriptedCollector collector(always);
    // A pause of half an hour at least: the export returns only because its context ends in it.
    OTLPExporterOptions options;
    // Jitter makes this 30 to 90 minutes, which stays below max_elapsed; otherwise the export
    // would give up before sleeping and the context would not be tested.
    options.initial_backoff = std::chrono::hours(1);
    options.max_elapsed = std::chrono::hours(2);
    auto exporter = OTLPExporter::New(collector.Address(), options);
    ASSERT_TRUE(exporter.ok());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
    auto spans = OneSpan();
    EXPECT_TRUE((*exporter)->ExportSpans(ctx, spans));
    // The 500 ms may run out before the first call arrives, so zero calls are accepted too.
    EXPECT_LE(collector.calls(), 1);
  }
}

}  // namespace
}  // namespace backend::tracing
