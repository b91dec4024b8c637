// One outgoing HTTP request, bound to the request context it serves, and the answer to it.
#pragma once

#include <string>
#include <string_view>

#include "backend/httpclient/header.h"
#include "base/context.h"
#include "base/result.h"

namespace backend::httpclient {

struct Request {
  std::string method = "GET";
  std::string url;
  Header header;
  std::string body;
  // Ends the request: a cancellation or a passed deadline aborts it wherever it is.
  base::Context context;
};

// A request checked for a valid method and URL. Fails with the URL parser's error, or
// net/http: invalid method "X".
base::Result<Request> NewRequestWithContext(const base::Context& ctx, std::string_view method,
                                            std::string_view url, std::string body = {});

struct Response {
  int status_code = 0;
  // "200 OK": the code and the reason phrase the server sent.
  std::string status;
  Header header;
  // The whole body, as far as it arrived.
  std::string body;
  // Set when the head arrived but the body could not be read to its end; body then holds what
  // arrived before the failure.
  base::Error body_error;
};

}  // namespace backend::httpclient
