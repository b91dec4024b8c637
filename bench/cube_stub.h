// A Cube stand-in on loopback for the benchmarks that run the real executable: it answers every
// load request (GET or POST) with the current body and remembers how long writing each took.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// Serves the current body for every load request and remembers how long writing it took.
class CubeStub {
 public:
  using Clock = std::chrono::steady_clock;

  bool Start() {
    server_.Get("/cubejs-api/v1/load",
                [this](const httplib::Request&, httplib::Response& res) { Serve(res); });
    server_.Post("/cubejs-api/v1/load",
                 [this](const httplib::Request&, httplib::Response& res) { Serve(res); });
    // A thread per connection, and a connection stays with its thread while the client keeps
    // it: enough for every plugin of the table of cores keeping 64 each, as Cube's own server
    // keeps any number.
    server_.new_task_queue = [] { return new httplib::ThreadPool(512); };
    // As Cube's own server does: without it a short answer's last write waits for the
    // delayed acknowledgement of the one before on a kept connection.
    server_.set_tcp_nodelay(true);
    // Cube keeps a connection for as many requests as come on it (the HTTP server's default
    // allows five, then closes it, and every fifth query would connect afresh).
    server_.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }
  ~CubeStub() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  void SetBody(std::shared_ptr<const std::string> body) {
    std::lock_guard<std::mutex> lock(mu_);
    body_ = std::move(body);
    write_seconds_.clear();
  }
  std::vector<double> TakeWriteSeconds() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(write_seconds_, {});
  }
  std::string LoadURL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/cubejs-api/v1/load";
  }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void Serve(httplib::Response& res) {
    std::shared_ptr<const std::string> body;
    {
      std::lock_guard<std::mutex> lock(mu_);
      body = body_;
    }
    auto start = Clock::now();
    res.set_content_provider(
        body->size(), "application/json",
        [body](size_t offset, size_t length, httplib::DataSink& sink) {
          return sink.write(body->data() + offset, std::min<size_t>(length, 1 << 20));
        },
        [this, start](bool success) {
          if (!success) return;
          std::lock_guard<std::mutex> lock(mu_);
          write_seconds_.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  std::shared_ptr<const std::string> body_;
  std::vector<double> write_seconds_;
};

}  // namespace bench
