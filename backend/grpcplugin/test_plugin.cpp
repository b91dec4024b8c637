// A plugin for the serving layer's tests only: the real process protocol and call gate around
// handlers that misbehave on request (panic, print plainly, wait for cancellation). The product
// executable carries none of this.
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "backend/grpcplugin/serve.h"
#include "backend/log/logger.h"
#include "backend/serve.h"
#include "base/metadata.h"
#include "base/write_all.h"

namespace {

using namespace std::chrono_literals;

// The refID of the request's first query selects the behaviour, so a test triggers a fault with an
// ordinary call; further queries are ignored. A refID that names no behaviour, such as "A", gets a
// normal answer.
class TestData : public backend::grpcplugin::DataServer {
 public:
  base::Result<pluginv2::QueryDataResponse> QueryData(
      const base::Context& ctx, const pluginv2::QueryDataRequest& req) override {
    std::string what = req.queries_size() ? req.queries(0).refid() : "";
    // Three kinds of exception leave the handler here. The tests expect each to fail only its own
    // call, the thrown 42 being reported as "panic triggered: exception of type int".
    if (what == "panic") base::ThrowPanic("boom");
    if (what == "throw") throw std::out_of_range("index 7 out of range");
    if (what == "throw-int") throw 42;
    if (what == "print") {
      // Written to the descriptors directly, so no stdio buffer can hold the text back. The test
      // reads until it has 13 bytes from each. The query is then answered normally.
      base::WriteAll(STDOUT_FILENO, "plain stdout\n");
      base::WriteAll(STDERR_FILENO, "plain stderr\n");
    }
    if (what == "wait") {
      // Tests wait for this exact message before they cancel or shut down, so it has to precede
      // the sleep.
      backend::log::Default().Info("waiting for the context to end");
      auto start = std::chrono::steady_clock::now();
      base::Error ended = ctx.Sleep(10s);
      auto waited = std::chrono::steady_clock::now() - start;
      backend::log::Default().Info("context ended", "error", ended, "waited", waited);
      return ended;
    }
    pluginv2::QueryDataResponse resp;
    auto& entry = (*resp.mutable_responses())[what];
    entry.set_status(200);
    // The request context carries the call's metadata and deadline.
    const base::IncomingMetadata* md = base::IncomingMetadataFromContext(ctx);
    // The response's error fields serve as carriers to the test: the first "x-test" value in one,
    // the presence of a deadline in the other.
    if (md && !md->Get("x-test").empty()) entry.set_error(std::string(md->Get("x-test").front()));
    if (ctx.Deadline()) entry.set_errorsource("deadline");
    return resp;
  }
  base::Error QueryChunkedData(
      const base::Context&, const pluginv2::QueryChunkedDataRequest&,
      backend::grpcplugin::ServerStream<pluginv2::QueryChunkedDataResponse>& stream) override {
    pluginv2::QueryChunkedDataResponse chunk;
    chunk.set_refid("A");
    // One message must be out before the panic, so that the call fails with its stream already
    // begun.
    if (auto err = stream.Send(chunk)) return err;
    base::ThrowPanic("panic after a message was sent");
  }
};

}  // namespace

int main() {
  backend::grpcplugin::ServeOpts opts;
  opts.DataServer = std::make_shared<TestData>();
  auto middlewares = backend::defaultGRPCMiddlewares(backend::ServeOpts{});
  opts.GRPCServer =
      [middlewares](const std::vector<internal::processprotocol::ServerOption>& extra) {
        // The captured list is const inside the lambda, so the extra options are appended to a
        // copy, after the defaults.
        auto all = middlewares;
        all.insert(all.end(), extra.begin(), extra.end());
        return internal::processprotocol::ApplyServerOptions(all);
      };
  backend::grpcplugin::Serve(std::move(opts));
  return 0;
}
