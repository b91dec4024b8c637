// For tests: the host's side of a multiplexed socket played by an independent implementation of
// the session protocol (tools/testpeers/mux-peer.mjs on node), driven by JSON lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json_value.h"
#include "base/result.h"
#include "internal/multiplexer/unique_fd.h"

namespace internal::multiplexer {

class MuxPeer {
 public:
  struct Options {
    // Where the peer listens for local connections to carry as streams; empty for none.
    std::string offer_path;
    // Keep-alive pings of the peer; 0 for none.
    int keepalive_ms = 0;
  };

  // Starts the peer connecting to the session socket and waits until it is ready.
  static base::Result<std::unique_ptr<MuxPeer>> Start(const std::string& session_socket,
                                                      Options options);
  MuxPeer(const MuxPeer&) = delete;
  MuxPeer& operator=(const MuxPeer&) = delete;
  ~MuxPeer();

  // One command object, written as one line.
  void Send(const std::string& json);
  // The first event so far or to come, in the waiting time, for which match holds.
  std::optional<base::json::Value> WaitFor(
      const std::function<bool(const base::json::Value&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The first event with "ev" equal to name (and, if given, the further condition).
  std::optional<base::json::Value> WaitForEvent(
      std::string_view name, const std::function<bool(const base::json::Value&)>& also = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<base::json::Value> Events();

 private:
  MuxPeer() = default;
  void ReadEvents();

  pid_t pid_ = -1;
  UniqueFd stdin_;
  UniqueFd stdout_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::json::Value> events_;
  bool ended_ = false;
};

// Numbers in events arrive as JSON numbers; this reads one as an integer (-1 when absent).
int64_t IntField(const base::json::Value& event, std::string_view key);

}  // namespace internal::multiplexer
