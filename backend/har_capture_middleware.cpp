/*
 * Records the traffic of a query whose capture header is exactly "true" and returns it as an
 * additional response entry. Two recorders placed in the context fill one shared buffer while the
 * next handler runs; the buffer is then turned into HAR text and attached to a frame's metadata.
 * With nothing recorded, or when that conversion fails, the handler's result goes back unchanged.
 */
#include "backend/har_capture_middleware.h"

#include "backend/harcapture/buffer.h"
#include "backend/harcapture/capture_middleware.h"
#include "backend/httpclient/middleware.h"
#include "backend/log/logger.h"
#include "data/frame_meta.h"

namespace backend {

QueryDataResult HARCaptureMiddleware::QueryData(const base::Context& ctx,
                                                const QueryDataRequest& req) {
  auto header = req.Headers.find(std::string(kHARCaptureHeader));
  if (header == req.Headers.end() || header->second != "true") return next().QueryData(ctx, req);

  auto buffer = std::make_shared<harcapture::Buffer>();
  base::Context captured =
      httpclient::WithContextualMiddleware(ctx, {harcapture::Middleware(buffer)});
  // The recorder holds its own reference to the buffer, which therefore lives as long as any copy
  // of the recorder.
  captured = harcapture::WithQueryInteractionRecorder(
      captured, [buffer](const harcapture::Interaction& q) { buffer->AddQueryInteraction(q); });
  QueryDataResult result = next().QueryData(captured, req);
  if (buffer->Len() == 0) return result;
  auto har = buffer->ToHARString();
  if (!har.ok()) return result;

  std::string key(kHARReservedPrefix);
  if (const auto& ds = req.PluginContext.DataSourceInstanceSettings) key += ds->UID;
  // Kept apart because a failed query with a recording returns as a successful result, its error
  // moved into the capture entry.
  base::Error handler_error = result.ok() ? base::Error() : result.error();
  std::unique_ptr<QueryDataResponse> resp;
  if (result.ok() && *result) resp = std::move(*result);
  if (!resp) resp = std::make_unique<QueryDataResponse>();
  // The plugin's own entry wins over the recording, and a handler error is then returned as a
  // plain failure again.
  if (resp->Responses.count(key) > 0) {
    log::Default().Warn(
        "HAR capture: reserved refID already used by the plugin response; skipping capture frame "
        "to avoid overwriting real data",
        "refID", key);
    if (handler_error) return handler_error;
    return resp;
  }
  base::json::Object custom = {{"har", base::json::Value(*har)}};
  if (handler_error) custom.emplace_back("queryError", base::json::Value(handler_error.Message()));
  data::FrameMeta meta;
  meta.Custom = base::json::Value(std::move(custom));
  // The frame has no fields; the recording travels only in its custom metadata.
  auto frame = std::make_unique<data::Frame>(key, std::vector<std::unique_ptr<data::Field>>{});
  frame->SetMeta(std::move(meta));
  DataResponse entry;
  entry.Frames.push_back(std::move(frame));
  entry.Error = handler_error;
  resp->Responses.emplace(std::move(key), std::move(entry));
  return resp;
}

std::shared_ptr<HandlerMiddleware> NewHARCaptureMiddleware() {
  return MiddlewareOf<HARCaptureMiddleware>();
}

}  // namespace backend
