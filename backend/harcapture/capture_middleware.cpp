/*
 * Wraps the next round tripper so that each exchange is timed, added to the shared buffer and
 * returned, whether it succeeded or failed.
 */
#include "backend/harcapture/capture_middleware.h"

namespace backend::harcapture {

httpclient::MiddlewarePtr Middleware(std::shared_ptr<Buffer> buffer) {
  return httpclient::NamedMiddlewareFunc(
      std::string(kMiddlewareName),
      [buffer = std::move(buffer)](const httpclient::Options&, httpclient::RoundTripperPtr next) {
        return httpclient::MakeRoundTripper(
            [buffer, next](const httpclient::Request& req) -> base::Result<httpclient::Response> {
              CapturedBody body = DrainRequestBody(req);
              base::Time started = base::Now();
              // The steady clock measures the duration, since the wall clock may be adjusted
              // during the exchange; started only dates the entry.
              auto start = base::SteadyClock::now();
              auto resp = next->RoundTrip(req);
              base::Duration took = base::SteadyClock::now() - start;
              buffer->AddEntry(req, body, resp.ok() ? &*resp : nullptr, resp.error(), started,
                               took);
              return resp;
            });
      });
}

}  // namespace backend::harcapture
