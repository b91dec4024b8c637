/*
 * Start opens a local HTTP listener on a port the system picks, and the handler repeats each GET
 * or POST to Cube through the HTTP client, copies the answer back and appends a record of it.
 * Handlers run on the server's own threads, so the record list is shared with Exchanges() under a
 * mutex. Binding comes before the listening thread starts, because the port is needed for the URL
 * given out.
 */
#include "tools/hostctl/cube_relay.h"

#include <httplib.h>

#include <thread>

#include "backend/httpclient/client.h"
#include "backend/httpclient/request.h"
#include "base/context.h"
#include "base/format.h"

namespace tools::hostctl {

struct CubeRelay::Server {
  httplib::Server http;
  std::thread thread;
  backend::httpclient::Client client;
};

base::Result<std::unique_ptr<CubeRelay>> CubeRelay::Start(const std::string& cube_url,
                                                          base::Duration wait) {
  const size_t scheme_end = cube_url.find("://");
  if (scheme_end == std::string::npos) {
    return base::Errorf("--show-cube: %q has no scheme", cube_url);
  }
  const size_t path_start = cube_url.find('/', scheme_end + 3);
  const std::string origin = cube_url.substr(0, path_start);
  const std::string path = path_start == std::string::npos ? "" : cube_url.substr(path_start);

  std::unique_ptr<CubeRelay> relay(new CubeRelay());
  relay->server_ = std::make_unique<Server>();
  CubeRelay* self = relay.get();
  auto handle = [self, origin, wait](const httplib::Request& req, httplib::Response& res) {
    backend::httpclient::Request out;
    out.method = req.method;
    // The target already holds the path and query string, since URL() ends in Cube's path; adding
    // path here would double it.
    out.url = origin + req.target;
    out.body = req.body;
    for (const auto& [name, value] : req.headers) {
      if (name == "Authorization" || name == "Content-Type" || name == "Accept" ||
          name == "User-Agent") {
        out.header.Add(name, value);
      }
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), wait);
    out.context = ctx;
    auto answer = self->server_->client.Do(out);
    cancel();
    CubeExchange exchange{req.method, req.path, 0, ""};
    if (answer.ok()) {
      exchange.status = answer->status_code;
      exchange.body = answer->body;
      res.status = answer->status_code;
      const std::string type = answer->header.Get("Content-Type");
      res.set_content(answer->body, type.empty() ? "application/json" : type);
    } else {
      exchange.body = answer.error().Message();
      res.status = 502;
      res.set_content("", "text/plain");
    }
    std::lock_guard<std::mutex> lock(self->mu_);
    self->exchanges_.push_back(std::move(exchange));
  };
  relay->server_->http.Get(".*", handle);
  relay->server_->http.Post(".*", handle);
  const int port = relay->server_->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::NewError("--show-cube: cannot listen on 127.0.0.1");
  relay->server_->thread = std::thread([self] { self->server_->http.listen_after_bind(); });
  relay->url_ = base::Format("http://127.0.0.1:%d%s", port, path);
  return relay;
}

CubeRelay::~CubeRelay() {
  if (server_) {
    // Stopping ends the listen loop, without which the join would wait forever. The join must
    // finish before the members that handlers reach through self are destroyed.
    server_->http.stop();
    if (server_->thread.joinable()) server_->thread.join();
  }
}

std::vector<CubeExchange> CubeRelay::Exchanges() const {
  std::lock_guard<std::mutex> lock(mu_);
  return exchanges_;
}

}  // namespace tools::hostctl
