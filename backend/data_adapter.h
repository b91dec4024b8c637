// Serves the data service: queries (and chunked queries) go from protocol messages through the
// handler chain and back.
#pragma once

#include <memory>

#include "backend/answer_releaser.h"
#include "backend/chunked_data.h"
#include "backend/data.h"
#include "backend/grpcplugin/servers.h"

namespace backend {

class DataAdapter : public grpcplugin::DataServer {
 public:
  DataAdapter(std::shared_ptr<QueryDataHandler> queryDataHandler,
              std::shared_ptr<QueryChunkedDataHandler> queryChunkedDataHandler)
      : queryDataHandler_(std::move(queryDataHandler)),
        queryChunkedDataHandler_(std::move(queryChunkedDataHandler)) {}

  base::Result<pluginv2::QueryDataResponse> QueryData(
      const base::Context& ctx, const pluginv2::QueryDataRequest& req) override;
  base::Error QueryChunkedData(
      const base::Context& ctx, const pluginv2::QueryChunkedDataRequest& req,
      grpcplugin::ServerStream<pluginv2::QueryChunkedDataResponse>& stream) override;

 private:
  std::shared_ptr<QueryDataHandler> queryDataHandler_;
  std::shared_ptr<QueryChunkedDataHandler> queryChunkedDataHandler_;
  // Large answers are freed there once their reply is made; its thread ends with the adapter.
  std::unique_ptr<AnswerReleaser> releaser_ = std::make_unique<AnswerReleaser>();
};

}  // namespace backend
