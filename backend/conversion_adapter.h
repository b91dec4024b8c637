// Serves the conversion service. Objects that are all query requests go to the query-conversion
// handler when there is one, and come back as one JSON object per converted query; any other
// objects go to the conversion handler through the chain.
#pragma once

#include <memory>
#include <vector>

#include "backend/conversion.h"
#include "backend/grpcplugin/servers.h"

namespace backend {

// The objects read as query requests, each with the conversion request's plugin context. Fails
// on the first object that is not "application/json" ("unsupported content type %s") or does not
// decode ("unmarshal: %w").
base::Result<std::vector<QueryDataRequest>> QueryDataRequestsFromObjects(
    const ConversionRequest& req);

// The converted queries as the objects of a response: each one's JSON ("marshal: %w" when it has
// none), with content type "application/json".
base::Result<ConversionResponse> ConversionResponseFromQueries(
    const std::vector<base::json::Value>& queries);

class ConversionAdapter : public grpcplugin::ConversionServer {
 public:
  // Either handler may be absent (not both). Objects that need the absent one fail the call with
  // UNIMPLEMENTED, naming why the other could not take them.
  ConversionAdapter(std::shared_ptr<ConversionHandler> conversionHandler,
                    std::shared_ptr<QueryConversionHandler> queryConversionHandler)
      : conversionHandler_(std::move(conversionHandler)),
        queryConversionHandler_(std::move(queryConversionHandler)) {}

  base::Result<pluginv2::ConversionResponse> ConvertObjects(
      const base::Context& ctx, const pluginv2::ConversionRequest& req) override;

 private:
  base::Result<ConversionResponse> Convert(const base::Context& ctx, const ConversionRequest& req);
  base::Result<ConversionResponse> ConvertQueries(const base::Context& ctx,
                                                  const std::vector<QueryDataRequest>& requests);

  std::shared_ptr<ConversionHandler> conversionHandler_;
  std::shared_ptr<QueryConversionHandler> queryConversionHandler_;
};

}  // namespace backend
