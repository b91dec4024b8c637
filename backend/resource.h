// Resource calls: HTTP-like requests from the host's editor to the data source, answered
// through a sender that may be called several times.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "backend/common.h"
#include "backend/http_headers.h"
#include "base/context.h"
#include "base/error.h"

namespace backend {

struct CallResourceRequest : HTTPHeaderOps<CallResourceRequest> {
  backend::PluginContext PluginContext;
  std::string Path;
  std::string Method;
  std::string URL;
  // Keys as sent.
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

struct CallResourceResponse {
  int Status = 0;
  std::map<std::string, std::vector<std::string>> Headers;
  std::string Body;
};

class CallResourceResponseSender {
 public:
  virtual ~CallResourceResponseSender() = default;
  virtual base::Error Send(const CallResourceResponse& resp) = 0;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual base::Error CallResource(const base::Context& ctx, const CallResourceRequest& req,
                                   CallResourceResponseSender& sender) = 0;
};

}  // namespace backend
