/*
 * Runs Manager against a real instance manager whose factory is swapped per test: one yields an
 * instance with some handlers, one yields an instance with none, and one fails. Requests carry
 * settings from WithSettings so that the lookup gets as far as the factory. The tests then check
 * the three possible ends of a call: forwarded, answered with UNIMPLEMENTED, or stopped by a
 * failed lookup.
 */
#include "internal/automanagement/manager.h"

#include <gtest/gtest.h>

#include "backend/grpc_status.h"
#include "backend/instancemgmt/instance_manager_selector.h"
#include "experimental/status/error_with_source.h"

namespace internal::automanagement {
namespace {

using backend::instancemgmt::Instance;

// An instance serving queries, health checks and resources, like the data source.
class ServingInstance : public Instance,
                        public backend::QueryDataHandler,
                        public backend::CheckHealthHandler,
                        public backend::CallResourceHandler {
 public:
  // Marks each query OK under its RefID, which shows that the request reached the instance.
  // Queries sharing a RefID would share one entry.
  backend::QueryDataResult QueryData(const base::Context&,
                                     const backend::QueryDataRequest& req) override {
    auto resp = std::make_unique<backend::QueryDataResponse>();
    for (const auto& q : req.Queries) resp->Responses[q.RefID].Status = backend::StatusOK;
    return resp;
  }
  base::Result<backend::CheckHealthResult> CheckHealth(
      const base::Context&, const backend::CheckHealthRequest&) override {
    return backend::CheckHealthResult{backend::HealthStatus::kOk, "ok", ""};
  }
  base::Error CallResource(const base::Context&, const backend::CallResourceRequest&,
                           backend::CallResourceResponseSender& sender) override {
    return sender.Send(backend::CallResourceResponse{200, {}, "hi"});
  }
};

// Has no handler interface, so each cast in Manager gives nullptr.
class BareInstance : public Instance {};

// Records the bodies in the order sent, so a test can see that the caller's own sender was passed
// on to the instance.
class Sender : public backend::CallResourceResponseSender {
 public:
  base::Error Send(const backend::CallResourceResponse& r) override {
    bodies.push_back(r.Body);
    return {};
  }
  std::vector<std::string> bodies;
};

// Only fills the writer parameter: the chunked query in these tests ends before anything is
// written. The empty error it returns means success.
class NullWriter : public backend::ChunkedDataWriter {
  base::Error WriteFrame(const base::Context&, std::string_view, std::string_view,
                         data::Frame&) override {
    return {};
  }
  base::Error WriteError(const base::Context&, std::string_view, backend::Status,
                         const base::Error&) override {
    return {};
  }
};

class NullPackets : public backend::StreamPacketSender {
  base::Error Send(const backend::StreamPacket&) override { return {}; }
};

// The settings must be present, since a request without them fails in the lookup with its own
// message instead of the factory's outcome.
backend::PluginContext WithSettings() {
  backend::PluginContext pctx;
  pctx.DataSourceInstanceSettings = backend::DataSourceInstanceSettings{};
  pctx.DataSourceInstanceSettings->ID = 1;
  return pctx;
}

Manager ManagerOf(backend::instancemgmt::InstanceFactoryFunc fn) {
  return Manager(backend::instancemgmt::NewInstanceManager(std::move(fn)));
}

// Builds a factory that ignores its arguments and makes a T. The explicit conversion to the base
// pointer matches what the declared Result holds.
template <class T>
backend::instancemgmt::InstanceFactoryFunc Returning() {
  return [](const base::Context&,
            const backend::DataSourceInstanceSettings&) -> base::Result<std::shared_ptr<Instance>> {
    return std::shared_ptr<Instance>(std::make_shared<T>());
  };
}

// The lambda keeps its own copy of the error, so it can be called after this function has
// returned, and more than once.
backend::instancemgmt::InstanceFactoryFunc Failing(base::Error err) {
  return [err](const base::Context&, const backend::DataSourceInstanceSettings&)
             -> base::Result<std::shared_ptr<Instance>> { return err; };
}

// Converts the error to a gRPC status first, so the code is checked as well as the text. A failed
// ASSERT here leaves only this helper, and the calling test carries on.
void ExpectUnimplemented(const base::Error& err) {
  ASSERT_TRUE(err);
  grpc::Status st = backend::ToGrpcStatus(err);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "unimplemented");
}

TEST(ManagerTest, ForwardsToTheOperationsTheInstanceOffers) {
  auto m = ManagerOf(Returning<ServingInstance>());
  base::Context ctx;
  backend::QueryDataRequest q;
  q.PluginContext = WithSettings();
  q.Queries.push_back(backend::DataQuery{"A", "", 0, {}, {}, ""});
  auto resp = m.QueryData(ctx, q);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->Responses.at("A").Status, backend::StatusOK);

  backend::CheckHealthRequest h;
  h.PluginContext = WithSettings();
  EXPECT_EQ(m.CheckHealth(ctx, h)->Status, backend::HealthStatus::kOk);

  Sender sender;
  backend::CallResourceRequest r;
  r.PluginContext = WithSettings();
  // An error converts to true when set, so false here means the resource call succeeded.
  EXPECT_FALSE(m.CallResource(ctx, r, sender));
  EXPECT_EQ(sender.bodies, std::vector<std::string>{"hi"});

  // The data source serves no chunked queries and no streams.
  NullWriter writer;
  backend::QueryChunkedDataRequest c;
  c.PluginContext = WithSettings();
  // The instance exists and the lookup succeeds, so this and the stream calls below fail at the
  // cast, not earlier.
  ExpectUnimplemented(m.QueryChunkedData(ctx, c, writer));
  backend::SubscribeStreamRequest s;
  s.PluginContext = WithSettings();
  ExpectUnimplemented(m.SubscribeStream(ctx, s).error());
  backend::PublishStreamRequest p;
  p.PluginContext = WithSettings();
  ExpectUnimplemented(m.PublishStream(ctx, p).error());
  NullPackets packets;
  backend::StreamSender stream(packets);
  backend::RunStreamRequest run;
  run.PluginContext = WithSettings();
  ExpectUnimplemented(m.RunStream(ctx, run, stream));
}

TEST(ManagerTest, InstanceWithoutOperationsAnswersUnimplemented) {
  auto m = ManagerOf(Returning<BareInstance>());
  backend::QueryDataRequest q;
  q.PluginContext = WithSettings();
  ExpectUnimplemented(m.QueryData(base::Context(), q).error());
  backend::CheckHealthRequest h;
  h.PluginContext = WithSettings();
  // A health check can fail as a call: with an instance found but no health handler, there is no
  // result to read, unlike after a failed lookup.
  ExpectUnimplemented(m.CheckHealth(base::Context(), h).error());
  Sender sender;
  backend::CallResourceRequest r;
  r.PluginContext = WithSettings();
  ExpectUnimplemented(m.CallResource(base::Context(), r, sender));
}

TEST(ManagerTest, FailedInstanceLookup) {
  base::Context ctx;
  // Health checks always answer: the failure is the result's message.
  {
    auto m = ManagerOf(Failing(base::NewError("invalid settings")));
    backend::CheckHealthRequest h;
    h.PluginContext = WithSettings();
    auto r = m.CheckHealth(ctx, h);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Status, backend::HealthStatus::kError);
    EXPECT_EQ(r->Message, "invalid settings");
    // The default request has no settings, so the message comes from the lookup's own check and
    // not from the factory's "invalid settings".
    auto none = m.CheckHealth(ctx, backend::CheckHealthRequest{});
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->Message, "data source instance settings cannot be nil");

    // A query failure without a source fails the call.
    backend::QueryDataRequest q;
    q.PluginContext = WithSettings();
    q.Queries.push_back(backend::DataQuery{"A", "", 0, {}, {}, ""});
    auto qr = m.QueryData(ctx, q);
    // One query is present, so the missing source alone decides that the whole call fails.
    ASSERT_FALSE(qr.ok());
    EXPECT_EQ(qr.error().Message(), "invalid settings");
  }
  // With a source, the first query carries the failure.
  {
    auto err = experimental::status::DownstreamError(base::NewError("server unreachable"));
    // The prefix wraps the sourced error, so the source has to be found beneath an outer layer.
    // The message expected below keeps both parts, "create: server unreachable".
    auto m = ManagerOf(Failing(base::Prefix("create", err)));
    backend::QueryDataRequest q;
    q.PluginContext = WithSettings();
    q.Queries.push_back(backend::DataQuery{"B", "", 0, {}, {}, ""});
    q.Queries.push_back(backend::DataQuery{"C", "", 0, {}, {}, ""});
    auto qr = m.QueryData(ctx, q);
    ASSERT_TRUE(qr.ok());
    // B comes first and takes the failure, while C gets no entry at all.
    ASSERT_EQ((*qr)->Responses.size(), 1u);
    const auto& b = (*qr)->Responses.at("B");
    EXPECT_EQ(b.Error.Message(), "create: server unreachable");
    EXPECT_EQ(b.ErrorSource.Text(), "downstream");
    // Without queries there is nothing to carry it.
    q.Queries.clear();
    // The lookup fails with the same sourced error as before, but with the list empty it is
    // returned as the call's error.
    EXPECT_FALSE(m.QueryData(ctx, q).ok());
  }
}

}  // namespace
}  // namespace internal::automanagement
