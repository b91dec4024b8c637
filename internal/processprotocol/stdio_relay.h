// The relay of plain standard output and standard error to the host: after the handshake both
// descriptors point into pipes, two copy tasks read them in chunks, and every StreamStdio call
// passes the chunks on as they come.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/log/logger.h"
#include "base/result.h"
#include "genproto/pluginv2/grpc_stdio.pb.h"
#include "internal/processprotocol/call_gate.h"

namespace internal::processprotocol {

class StdioRelay {
 public:
  // Plain output is read in pieces of at most this many bytes; each piece is one chunk.
  static constexpr size_t kMaxChunk = 1024;

  struct Chunk {
    plugin::StdioData::Channel channel;
    std::string data;
  };

  // Creates the two pipes; the error reads "pipe: <reason>".
  static base::Result<std::shared_ptr<StdioRelay>> Create(backend::log::Logger logger);
  ~StdioRelay();

  // Starts the two copy tasks. They run until their pipe ends, holding the relay alive.
  void Start();
  // Points descriptors 1 and 2 at the write ends of the pipes.
  base::Error RedirectStandardStreams();
  int stdout_write_fd() const { return stdout_pipe_[1]; }
  int stderr_write_fd() const { return stderr_pipe_[1]; }

  // The next chunk of either stream; nothing once `cancelled` says so (it is asked every few
  // milliseconds) or the relay is shut down. A copy task waits until its chunk is taken.
  std::optional<Chunk> Next(const std::function<bool()>& cancelled);
  // Ends every waiting Next.
  void Shutdown();

  std::unique_ptr<grpc::Service> NewService(const CallGate& gate);

 private:
  StdioRelay(backend::log::Logger logger, const int out[2], const int err[2]);

  struct Shared;
  backend::log::Logger logger_;
  int stdout_pipe_[2];
  int stderr_pipe_[2];
  std::shared_ptr<Shared> shared_;
};

}  // namespace internal::processprotocol
