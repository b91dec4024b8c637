#include "tools/cube-devserver/dev_server.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "base/format.h"
#include "base/json_dom.h"
#include "base/json_value.h"
#include "base/time.h"
#include "tools/cube-devserver/load_engine.h"

namespace tools::cube_devserver {

namespace json = base::json;

namespace {

constexpr char kJSON[] = "application/json";

void SendJSON(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), kJSON);
}

void SendError(httplib::Response& res, int status, std::string_view message) {
  auto body = json::Marshal(json::Object{{"error", std::string(message)}});
  SendJSON(res, status, body.ok() ? *body : "{\"error\":\"error\"}");
}

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

// Calls fn(fd, local, peer) for each connected socket of the process, until it returns true.
// The HTTP library offers no handle on its connections, so they are found among the process's
// descriptors by their addresses.
template <class Fn>
void ForEachConnection(Fn fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_storage peer{}, local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (fn(fd, local, peer)) break;
  }
  closedir(dir);
}

// Ends the connection a request came on without an answer.
void DropConnection(const httplib::Request& req) {
  ForEachConnection([&](int fd, const sockaddr_storage& local, const sockaddr_storage& peer) {
    if (PortOf(peer) != req.remote_port || PortOf(local) != req.local_port) return false;
    shutdown(fd, SHUT_RDWR);
    return true;
  });
}

// Ends every connection accepted on the port, so that stopping does not wait for clients that
// keep idle connections open.
void ShutdownConnections(int port) {
  ForEachConnection([&](int fd, const sockaddr_storage& local, const sockaddr_storage&) {
    if (PortOf(local) == port) shutdown(fd, SHUT_RDWR);
    return false;
  });
}

std::string PlaygroundFiles(const DataModel& model) {
  json::Array files;
  for (const Cube& c : model.cubes()) {
    std::string content = std::string(c.is_view ? "views" : "cubes") + ":\n  - name: " + c.name +
                          "\n" + (c.is_view ? "" : "    sql_table: public." + c.table + "\n");
    files.emplace_back(json::Object{{"fileName", c.name + ".yml"}, {"content", content}});
  }
  auto body = json::Marshal(json::Object{{"files", std::move(files)}});
  return body.ok() ? *body : "{\"files\":[]}";
}

std::string DbSchema() {
  auto column = [](const char* name, const char* type) {
    return json::Value(json::Object{{"name", name}, {"type", type}, {"attributes", json::Array{}}});
  };
  json::Object tables{
      {"orders", json::Array{column("id", "integer"), column("status", "text"),
                             column("created_at", "timestamp"), column("amount", "numeric"),
                             column("quantity", "integer"), column("is_paid", "boolean"),
                             column("customer_id", "integer")}},
      {"customers",
       json::Array{column("id", "integer"), column("name", "text"), column("city", "text"),
                   column("signed_up_at", "timestamp"), column("is_vip", "boolean")}},
      {"line_items", json::Array{column("product", "text"), column("quantity", "integer")}},
  };
  auto body = json::Marshal(json::Object{{"tablesSchema", json::Object{{"public", tables}}}});
  return body.ok() ? *body : "{\"tablesSchema\":{}}";
}

httplib::Response GenerateSchema(const std::string& request_body) {
  httplib::Response res;
  auto doc = json::Parse(request_body);
  const json::Value* tables = doc.ok() ? doc->Find("tables") : nullptr;
  if (tables == nullptr || !tables->is_array()) {
    SendError(res, 400, "tables are required");
    return res;
  }
  json::Array files;
  for (const auto& t : tables->as_array()) {
    if (!t.is_array() || t.as_array().size() != 2 || !t.as_array()[0].is_string() ||
        !t.as_array()[1].is_string()) {
      SendError(res, 400, "a table is [schema, name]");
      return res;
    }
    const std::string& schema = t.as_array()[0].as_string();
    const std::string& name = t.as_array()[1].as_string();
    files.emplace_back(json::Object{
        {"fileName", name + ".yml"},
        {"content", "cubes:\n  - name: " + name + "\n    sql_table: " + schema + "." + name +
                        "\n    measures:\n      - name: count\n        type: count\n"}});
  }
  auto body = json::Marshal(json::Object{{"files", std::move(files)}});
  SendJSON(res, 200, body.ok() ? *body : "{\"files\":[]}");
  return res;
}

}  // namespace

DevServer::DevServer(ServerOptions options)
    : options_(std::move(options)),
      model_(DataModel::BuiltIn()),
      server_(std::make_unique<httplib::Server>()) {
  // Connections are reused by clients; allow many requests on one.
  server_->set_keep_alive_max_count(1000);
  // Answers go out in several writes; waiting for acknowledgements would stall each by 40 ms.
  server_->set_tcp_nodelay(true);
  Route();
}

DevServer::~DevServer() { Stop(); }

std::string DevServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

base::Error DevServer::Start() {
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    return base::NewError(base::Format("cannot listen on 127.0.0.1:%d", options_.port));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Until the loop runs, stopping would not reach it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return {};
}

void DevServer::Stop() {
  stopping_ = true;
  if (server_ && server_->is_running()) {
    server_->stop();
    ShutdownConnections(port_);
  }
  if (thread_.joinable()) thread_.join();
}

void DevServer::Wait() {
  if (thread_.joinable()) thread_.join();
}

void DevServer::Script(std::vector<Fault> faults) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& f : faults) faults_.push_back(std::move(f));
}

void DevServer::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
  requests_.clear();
}

std::vector<RecordedRequest> DevServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

bool DevServer::TakeFault(const std::string& path, Fault* out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->path != path) continue;
    *out = *it;
    if (--it->times <= 0) faults_.erase(it);
    return true;
  }
  return false;
}

void DevServer::Delay(int ms) const {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void DevServer::Route() {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  for (const char* path :
       {"/cubejs-api/v1/load", "/cubejs-api/v1/meta", "/cubejs-api/v1/sql", "/playground/files",
        "/playground/db-schema", "/playground/generate-schema"}) {
    server_->Get(path, serve);
    server_->Post(path, serve);
  }
  if (!options_.admin) return;
  server_->Post("/__admin/script", [this](const httplib::Request& req, httplib::Response& res) {
    auto faults = ParseFaults(req.body);
    if (!faults.ok()) return SendError(res, 400, faults.error().Message());
    Script(std::move(faults).value());
    SendJSON(res, 200, "{}");
  });
  server_->Post("/__admin/reset", [this](const httplib::Request&, httplib::Response& res) {
    Reset();
    SendJSON(res, 200, "{}");
  });
  server_->Get("/__admin/requests", [this](const httplib::Request&, httplib::Response& res) {
    json::Array list;
    for (const auto& r : Requests()) {
      list.emplace_back(json::Object{{"method", r.method},
                                     {"path", r.path},
                                     {"query", r.query},
                                     {"authorization", r.authorization_scheme},
                                     {"contentType", r.content_type}});
    }
    auto body = json::Marshal(list);
    SendJSON(res, 200, body.ok() ? *body : "[]");
  });
}

void DevServer::Serve(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest record;
  record.method = req.method;
  record.path = req.path;
  record.query = req.method == "GET" ? req.get_param_value("query") : req.body;
  record.body = req.body;
  std::string authorization = req.get_header_value("Authorization");
  if (!authorization.empty()) record.authorization_scheme = authorization.substr(0, 6);
  record.content_type = req.get_header_value("Content-Type");
  record.remote_addr = req.remote_addr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(record);
  }

  Fault fault;
  if (TakeFault(req.path, &fault)) {
    if (fault.delay_ms > 0) Delay(fault.delay_ms);
    switch (fault.action) {
      case Fault::Action::kPass:
        break;
      case Fault::Action::kContinueWait: {
        json::Object body{{"error", "Continue wait"}};
        if (!fault.stage.empty()) body.emplace_back("stage", fault.stage);
        if (fault.time_elapsed >= 0) body.emplace_back("timeElapsed", fault.time_elapsed);
        SendJSON(res, 200, json::Marshal(body).value());
        res.set_header("Connection", "close");
        return;
      }
      case Fault::Action::kStatus:
        res.status = fault.status;
        res.set_content(fault.body, fault.content_type.c_str());
        res.set_header("Connection", "close");
        return;
      case Fault::Action::kMalformed:
        res.status = fault.status;
        res.set_content(fault.body.empty() ? std::string("{\"data\":[{\"a\":") : fault.body,
                        fault.content_type.c_str());
        res.set_header("Connection", "close");
        return;
      case Fault::Action::kDrop:
        DropConnection(req);
        res.set_header("Connection", "close");
        return;
    }
  }

  AuthOutcome auth = CheckAuthorization(options_.auth, authorization, base::Now().UnixSeconds());
  if (auth.status != 200) return SendError(res, auth.status, auth.error);

  if (req.path == "/cubejs-api/v1/meta") return SendJSON(res, 200, Meta(model_));
  if (req.path == "/playground/files") return SendJSON(res, 200, PlaygroundFiles(model_));
  if (req.path == "/playground/db-schema") return SendJSON(res, 200, DbSchema());
  if (req.path == "/playground/generate-schema") {
    if (req.method != "POST") return SendError(res, 405, "method not allowed");
    res = GenerateSchema(req.body);
    return;
  }

  // load and sql read the query from the "query" parameter, or from a POSTed {"query": ...}.
  // Numbers of any size are read, as Cube reads them.
  json::Value query;
  if (req.method == "GET") {
    if (!req.has_param("query")) return SendError(res, 400, "Query param is required");
    auto parsed = json::ParseKeepingNumbers(req.get_param_value("query"));
    if (!parsed.ok()) return SendError(res, 400, "Invalid query: " + parsed.error().Message());
    query = std::move(parsed).value();
  } else {
    auto parsed = json::ParseKeepingNumbers(req.body);
    const json::Value* q = parsed.ok() ? parsed->Find("query") : nullptr;
    if (q == nullptr) return SendError(res, 400, "Query param is required");
    query = *q;
  }
  Answer answer = req.path == "/cubejs-api/v1/sql" ? Sql(model_, query) : Load(model_, query);
  SendJSON(res, answer.status, std::move(answer.body));
}

}  // namespace tools::cube_devserver
