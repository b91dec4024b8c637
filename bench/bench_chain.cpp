// Throughput of QueryData through the handler chain: 64 calls per iteration, shared among the
// benchmark's threads, each through the entry, the nine middlewares and the automatic instance
// manager to one cached instance. The road takes no global lock, so calls per second should
// grow with the threads the machine has.
#include <benchmark/benchmark.h>

#include <memory>

#include "backend/default_middlewares.h"
#include "backend/handler_middleware.h"
#include "backend/instancemgmt/instance_manager_selector.h"
#include "internal/automanagement/manager.h"
#include "internal/metrics/registry.h"

namespace {

constexpr int kCallsPerIteration = 64;

class TrivialInstance : public backend::instancemgmt::Instance, public backend::QueryDataHandler {
 public:
  backend::QueryDataResult QueryData(const base::Context&,
                                     const backend::QueryDataRequest& req) override {
    auto resp = std::make_unique<backend::QueryDataResponse>();
    for (const auto& q : req.Queries) resp->Responses[q.RefID];
    return resp;
  }
};

// Records are formatted as always and then dropped, so that the terminal does not set the pace.
class DiscardSink : public backend::log::Sink {
 public:
  void Write(std::string_view) override {}
};

struct Road {
  Road() {
    auto instances = backend::instancemgmt::NewInstanceManager(
        [](const base::Context&, const backend::DataSourceInstanceSettings&)
            -> base::Result<std::shared_ptr<backend::instancemgmt::Instance>> {
          return std::shared_ptr<backend::instancemgmt::Instance>(
              std::make_shared<TrivialInstance>());
        });
    auto handlers = std::make_shared<backend::Handlers>();
    handlers->QueryDataHandler = std::make_shared<internal::automanagement::Manager>(instances);
    backend::log::Logger logger(
        backend::log::Options{backend::log::Level::kDebug, "", std::make_shared<DiscardSink>()});
    chain = *backend::HandlerFromMiddlewares(
        handlers, backend::DefaultHandlerMiddlewares(registry, std::move(logger)));

    request.PluginContext.OrgID = 1;
    request.PluginContext.PluginID = "orvane-cube-datasource";
    request.PluginContext.PluginVersion = "0.6.5";
    backend::DataSourceInstanceSettings ds;
    ds.ID = 1;
    ds.UID = "cube";
    ds.Name = "Cube";
    ds.Updated = base::Time::FromUnixMillis(1700000000000);
    request.PluginContext.DataSourceInstanceSettings = ds;
    request.PluginContext.OrvaneConfig =
        config::OrvaneCfg(config::OrvaneCfg::Map{{"OV_APP_URL", "http://localhost"}});
    request.Queries.push_back(backend::DataQuery{"A", "", 0, {}, {}, "{}"});
  }

  internal::metrics::Registry registry;
  std::shared_ptr<backend::MiddlewareHandler> chain;
  backend::QueryDataRequest request;
};

Road& TheRoad() {
  static Road* road = new Road();
  return *road;
}

void BM_QueryDataThroughChain(benchmark::State& state) {
  Road& road = TheRoad();
  const int per_thread = kCallsPerIteration / state.threads();
  base::Context ctx;
  for (auto _ : state) {
    for (int i = 0; i < per_thread; ++i) {
      auto result = road.chain->QueryData(ctx, road.request);
      benchmark::DoNotOptimize(result);
    }
  }
  state.SetItemsProcessed(state.iterations() * per_thread);
  state.counters["calls_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * per_thread), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_QueryDataThroughChain)->ThreadRange(1, 8)->UseRealTime();

}  // namespace
