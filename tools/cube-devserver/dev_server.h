// The Cube development server: Cube's REST API over the built-in model on a loopback port,
// with credentials checked like a real deployment and, for tests, scripted faults and a record
// of the requests it received (both also reachable over HTTP when the admin routes are on).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "tools/cube-devserver/auth.h"
#include "tools/cube-devserver/data_model.h"
#include "tools/cube-devserver/fault.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tools::cube_devserver {

struct ServerOptions {
  AuthConfig auth;
  // Routes below /__admin/ for scripting and inspection.
  bool admin = false;
  // 0 picks a free port.
  int port = 0;
  // Requests answered at the same time (each holds a thread); 0 keeps the library's default.
  int threads = 0;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  // The "query" parameter of a GET, or the body of a POST.
  std::string query;
  std::string body;
  // "Bearer" when an Authorization header came, else empty; the credential is not kept.
  std::string authorization_scheme;
  std::string content_type;
  // The address the request came from (which hop of a proxy reached the server).
  std::string remote_addr;
  // When the request arrived and when its answer was complete or the client went away.
  std::chrono::steady_clock::time_point received{};
  std::chrono::steady_clock::time_point ended{};
  // The client closed the connection before the answer was complete.
  bool peer_closed = false;
};

class DevServer {
 public:
  explicit DevServer(ServerOptions options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds 127.0.0.1 and serves on a thread of its own.
  base::Error Start();
  void Stop();
  // Blocks until Stop() (from another thread or a signal handler's helper).
  void Wait();

  int port() const { return port_; }
  std::string URL() const;

  void Script(std::vector<Fault> faults);
  // Forgets the script and the record.
  void Reset();
  std::vector<RecordedRequest> Requests() const;

 private:
  void Route();
  void Serve(const httplib::Request& req, httplib::Response& res);
  void ModelAnswer(const httplib::Request& req, const std::string& route,
                   const std::string& authorization, httplib::Response& res) const;
  bool TakeFault(const std::string& path, const std::string& route, const std::string& query,
                 Fault* out);
  // Marks the request recorded at index (in the record of that generation) as ended.
  void Ended(size_t index, uint64_t generation, bool peer_closed);

  ServerOptions options_;
  DataModel model_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::deque<Fault> faults_;
  std::vector<RecordedRequest> requests_;
  // Counts the resets, so that an answer still running after one leaves the new record alone.
  uint64_t generation_ = 0;
};

}  // namespace tools::cube_devserver
