#include "tools/cube-devserver/dev_server.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "base/format.h"
#include "base/json_dom.h"
#include "base/json_value.h"
#include "base/time.h"
#include "tools/cube-devserver/load_engine.h"

namespace tools::cube_devserver {

namespace json = base::json;

namespace {

constexpr char kJSON[] = "application/json";

using Clock = std::chrono::steady_clock;

// The routes of Cube's API; a request may reach them below a base path of its own, as a
// deployment behind a path prefix is reached.
constexpr const char* kRoutes[] = {"/cubejs-api/v1/load",   "/cubejs-api/v1/meta",
                                   "/cubejs-api/v1/sql",    "/playground/files",
                                   "/playground/db-schema", "/playground/generate-schema"};

// Drops a base path by comparing the end of the path with each route: /a/cubejs-api/v1/load gives
// /cubejs-api/v1/load. A path that ends in none of them comes back unchanged.
std::string RouteOf(const std::string& path) {
  for (const char* route : kRoutes) {
    const std::string_view r(route);
    if (path.size() >= r.size() && path.compare(path.size() - r.size(), r.size(), r) == 0) {
      return std::string(r);
    }
  }
  return path;
}

void SendJSON(httplib::Response& res, int status, std::string body) {
  res.status = status;
  res.set_content(std::move(body), kJSON);
}

void SendError(httplib::Response& res, int status, std::string_view message) {
  auto body = json::Marshal(json::Object{{"error", std::string(message)}});
  SendJSON(res, status, body.ok() ? *body : "{\"error\":\"error\"}");
}

// A socket of another family, such as a Unix one, gives -1, which equals no real port and so fails
// the callers' comparisons.
int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

// Calls fn(fd, local) for each socket of the process, until it returns true. The HTTP library
// offers no handle on its sockets, so they are found among the process's descriptors.
template <class Fn>
void ForEachSocket(Fn fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // Skips the standard streams, and also the "." and ".." entries, which atoi reads as 0.
    if (fd <= 2) continue;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (fn(fd, local)) break;
  }
  closedir(dir);
}

// Calls fn(fd, local, peer) for each connected socket of the process, until it returns true;
// the library's connections are told by their addresses.
template <class Fn>
void ForEachConnection(Fn fn) {
  ForEachSocket([&](int fd, const sockaddr_storage& local) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // A listening socket has no peer and fails here, so callers that shut connections down do not
    // touch the listener.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    return fn(fd, local, peer);
  });
}

// The HTTP library listens with a backlog of 5, which drops the connections of a burst of
// clients (they come again only after a second); listening again on the same socket raises it.
void RaiseListenBacklog(int port) {
  ForEachSocket([&](int fd, const sockaddr_storage& local) {
    int listening = 0;
    socklen_t optlen = sizeof listening;
    // Accepted connections share the listener's local port, so the port alone does not tell them
    // apart; SO_ACCEPTCONN does.
    if (PortOf(local) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) == 0 && listening != 0) {
      listen(fd, SOMAXCONN);
    }
    return false;
  });
}

// Ends the connection a request came on without an answer.
void DropConnection(const httplib::Request& req) {
  ForEachConnection([&](int fd, const sockaddr_storage& local, const sockaddr_storage& peer) {
    // Both ports must fit. When client and server share a process, both ends are found: for a
    // client on 50000 and a server on 4000, the server's end has local 4000 and peer 50000, the
    // client's the reverse, and only the first matches.
    if (PortOf(peer) != req.remote_port || PortOf(local) != req.local_port) return false;
    // The descriptor stays open for the library to close; closing it here would let its number be
    // reused while the library still holds it.
    shutdown(fd, SHUT_RDWR);
    return true;
  });
}

// Watches the connection of a request for the client going away.
class PeerWatch {
 public:
  explicit PeerWatch(const httplib::Request& req) {
    ForEachConnection([&](int fd, const sockaddr_storage& local, const sockaddr_storage& peer) {
      if (PortOf(peer) != req.remote_port || PortOf(local) != req.local_port) return false;
      fd_ = fd;
      return true;
    });
  }

  // Waits up to ms; true as soon as the client has closed its end. The handler owns the
  // connection while it runs, so the descriptor stays this request's meanwhile.
  bool ClosedWithin(int ms, const std::atomic<bool>& stopping) const {
    // The deadline is fixed once, and the wait goes on in slices of at most 50 ms so that stopping
    // is noticed soon: 120 ms becomes about 50, 50 and 20. Stopping gives false, just as a wait
    // that ran out does.
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stopping) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return false;
      const int slice = static_cast<int>(std::min<int64_t>(left, 50));
      if (fd_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        continue;
      }
      // Asks only for the peer's hang-up, so further request bytes do not wake the poll; POLLHUP
      // and POLLERR are reported unasked.
      pollfd p{fd_, POLLRDHUP, 0};
      if (poll(&p, 1, slice) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        return true;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
};

// Ends every connection accepted on the port, so that stopping does not wait for clients that
// keep idle connections open.
void ShutdownConnections(int port) {
  // Compares only the local port, so a client's end in the same process is left alone; false goes
  // on to the next connection.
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

// The columns are listed here and not taken from the DataModel, so a change to one does not reach
// the other.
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

// Turns each pair into one file: ["public", "orders"] gives orders.yml with a cube orders over
// public.orders and a count measure. One bad entry refuses the whole request; an empty list gives
// an empty file list.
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
  // The library owns the pool this factory makes; zero keeps its default. A delayed or slow answer
  // occupies one of these threads until it ends, so the number bounds how many run at once.
  if (options_.threads > 0) {
    const int threads = options_.threads;
    server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  }
  Route();
}

DevServer::~DevServer() { Stop(); }

std::string DevServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Binds before the thread starts, so that a port in use is reported to the caller and port_ is
// known to URL(). Port 0 lets the system choose one.
base::Error DevServer::Start() {
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port("127.0.0.1");
  } else {
    port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    return base::NewError(base::Format("cannot listen on 127.0.0.1:%d", options_.port));
  }
  RaiseListenBacklog(port_);
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Until the loop runs, stopping would not reach it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return {};
}

// stopping_ comes first so that handlers waiting in ClosedWithin let go; then the listener stops,
// open connections are shut down, and the join waits for what is left. A second call finds nothing
// running or joinable, so the destructor may follow an explicit Stop.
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
  ++generation_;
}

std::vector<RecordedRequest> DevServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// The first fault that fits wins. Its path may be the full request path or the bare route, so a
// fault for the route also hits requests below a base path; an empty match fits every query.
bool DevServer::TakeFault(const std::string& path, const std::string& route,
                          const std::string& query, Fault* out) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->path != path && it->path != route) continue;
    if (!it->match.empty() && query.find(it->match) == std::string::npos) continue;
    *out = *it;
    // Counted after the copy: a fault with times 2 serves two requests and is then erased, while 0
    // or less is not used up and stays until Reset.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return true;
  }
  return false;
}

void DevServer::Ended(size_t index, uint64_t generation, bool peer_closed) {
  std::lock_guard<std::mutex> lock(mu_);
  // A request begun before a Reset still holds its old index. Without the generation check, one
  // that held index 0 would end the first request of the new list.
  if (generation != generation_ || index >= requests_.size()) return;
  requests_[index].ended = Clock::now();
  requests_[index].peer_closed = peer_closed;
}

void DevServer::Route() {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  for (const char* route : kRoutes) {
    // The route itself or below a base path.
    const std::string pattern = std::string("(/[^/]+)*") + route;
    server_->Get(pattern, serve);
    server_->Post(pattern, serve);
  }
  if (!options_.admin) return;
  // The admin routes bypass Serve, so their calls are not recorded and use up no faults. A script
  // that does not parse is refused whole, before anything is queued.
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
  record.received = Clock::now();
  record.method = req.method;
  record.path = req.path;
  // For a POST this is the whole body, so a fault's match is searched in the JSON around the query
  // too.
  record.query = req.method == "GET" ? req.get_param_value("query") : req.body;
  record.body = req.body;
  std::string authorization = req.get_header_value("Authorization");
  if (!authorization.empty()) record.authorization_scheme = authorization.substr(0, 6);
  record.content_type = req.get_header_value("Content-Type");
  record.remote_addr = req.remote_addr;
  const std::string route = RouteOf(req.path);
  const std::string query = record.query;
  size_t index = 0;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Index and generation are read under the same lock as the push, so they name exactly this
    // record.
    index = requests_.size();
    generation = generation_;
    requests_.push_back(std::move(record));
  }
  // Ends the record when the answer leaves this handler in one piece.
  bool ends_here = true;
  // Runs on every way out of Serve from here on, exceptions included. Paths that call Ended
  // themselves, now or later, clear ends_here first so that the record is not ended twice.
  struct EndOnExit {
    std::function<void()> fn;
    ~EndOnExit() { fn(); }
  } end_on_exit{[&] {
    if (ends_here) Ended(index, generation, false);
  }};

  Fault fault;
  if (!TakeFault(req.path, route, query, &fault))
    return ModelAnswer(req, route, authorization, res);
  // The delay comes before the action. If the client leaves meanwhile, the record says so and the
  // action is skipped; if the server is stopping, the wait ends early and the action still runs.
  if (fault.delay_ms > 0 && PeerWatch(req).ClosedWithin(fault.delay_ms, stopping_)) {
    ends_here = false;
    Ended(index, generation, true);
    res.set_header("Connection", "close");
    return;
  }
  switch (fault.action) {
    case Fault::Action::kPass:
      return ModelAnswer(req, route, authorization, res);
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
      // The announced length is right, so with the default text the client gets a full response
      // and only the JSON breaks off; kTruncated breaks the transfer itself.
      res.set_content(fault.body.empty() ? std::string("{\"data\":[{\"a\":") : fault.body,
                      fault.content_type.c_str());
      res.set_header("Connection", "close");
      return;
    case Fault::Action::kDrop:
      DropConnection(req);
      res.set_header("Connection", "close");
      return;
    case Fault::Action::kTruncated:
    case Fault::Action::kSlowBody:
      break;
  }

  // The body goes out through a provider: cut short, or slowly while watching the client.
  if (fault.body.empty()) {
    // Keeps the status ModelAnswer sets, so for these two actions fault.status counts only when
    // the fault brings a body.
    ModelAnswer(req, route, authorization, res);
  } else {
    res.status = fault.status;
    res.set_content(fault.body, fault.content_type.c_str());
  }
  auto body = std::make_shared<std::string>(std::move(res.body));
  // A body left in place would be sent instead of the provider, and a moved-from string has no
  // certain content.
  res.body.clear();
  const std::string content_type = res.get_header_value("Content-Type");
  // The full length is announced below, but only this many bytes go out: of 101 bytes a truncated
  // answer sends 50, in one piece. A slow one sends all: 250 bytes with chunk_bytes 100 go out as
  // 100, 100 and 50.
  const size_t sent = fault.action == Fault::Action::kTruncated ? body->size() / 2 : body->size();
  const size_t chunk =
      fault.action == Fault::Action::kTruncated ? sent : static_cast<size_t>(fault.chunk_bytes);
  const int interval = fault.action == Fault::Action::kTruncated ? 0 : fault.interval_ms;
  // The provider runs after this handler has returned, so ending the record is left to it.
  ends_here = false;
  // The library keeps the provider in a std::function, which must be copyable, so the unique_ptr
  // sits in a shared_ptr. The socket is looked up once, at the first wait.
  auto watch = std::make_shared<std::unique_ptr<PeerWatch>>();
  res.set_content_provider(body->size(), content_type.c_str(),
                           [this, &req, body, sent, chunk, interval, watch, index, generation](
                               size_t offset, size_t, httplib::DataSink& sink) {
                             if (offset >= sent) {
                               Ended(index, generation, false);
                               return false;  // the connection ends before the announced length
                             }
                             if (interval > 0) {
                               if (!*watch) *watch = std::make_unique<PeerWatch>(req);
                               if ((*watch)->ClosedWithin(interval, stopping_)) {
                                 Ended(index, generation, true);
                                 return false;
                               }
                             }
                             const size_t n = std::min(chunk, sent - offset);
                             if (!sink.write(body->data() + offset, n)) {
                               Ended(index, generation, true);
                               return false;
                             }
                             // Reached by a slow answer's last chunk; a truncated one stops at
                             // half and ends through the offset check on the next call.
                             if (offset + n == body->size()) Ended(index, generation, false);
                             return true;
                           });
  res.set_header("Connection", "close");
}

// Credentials are checked before the route is looked at, so meta and playground calls are covered
// too. Faults that bring their own answer do not come through here and skip the check.
void DevServer::ModelAnswer(const httplib::Request& req, const std::string& route,
                            const std::string& authorization, httplib::Response& res) const {
  AuthOutcome auth = CheckAuthorization(options_.auth, authorization, base::Now().UnixSeconds());
  if (auth.status != 200) return SendError(res, auth.status, auth.error);

  if (route == "/cubejs-api/v1/meta") return SendJSON(res, 200, Meta(model_));
  if (route == "/playground/files") return SendJSON(res, 200, PlaygroundFiles(model_));
  if (route == "/playground/db-schema") return SendJSON(res, 200, DbSchema());
  if (route == "/playground/generate-schema") {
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
    // q points into parsed, so the query is copied out before parsed goes out of scope. An
    // unreadable body and a missing query get the same answer here, unlike for GET.
    const json::Value* q = parsed.ok() ? parsed->Find("query") : nullptr;
    if (q == nullptr) return SendError(res, 400, "Query param is required");
    query = *q;
  }
  Answer answer = route == "/cubejs-api/v1/sql" ? Sql(model_, query) : Load(model_, query);
  SendJSON(res, answer.status, std::move(answer.body));
}

}  // namespace tools::cube_devserver
