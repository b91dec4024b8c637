// cube-devserver: a Cube REST API over a small built-in model on 127.0.0.1, for development,
// demos and tests.
//
//   cube-devserver [--port N] [--api-secret-env NAME | --api-key-env NAME] [--admin]
//
// Credentials come from environment variables (so they stay out of process listings): with a
// secret, requests need an HS256 token signed with it; with a key, that key; with neither,
// nothing. --admin adds the /__admin/ routes that script faults and list received requests.
// Prints "listening on 127.0.0.1:PORT" once it accepts connections; stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/cube-devserver/dev_server.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: cube-devserver [--port N] [--api-secret-env NAME] [--api-key-env NAME] "
               "[--admin]\n");
  return 2;
}

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  tools::cube_devserver::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--port") {
      const char* v = value();
      if (v == nullptr) return Usage();
      char* end = nullptr;
      long port = std::strtol(v, &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage();
      options.port = static_cast<int>(port);
    } else if (arg == "--api-secret-env") {
      const char* v = value();
      if (v == nullptr) return Usage();
      options.auth.api_secret = FromEnv(v);
      if (options.auth.api_secret.empty()) {
        std::fprintf(stderr, "cube-devserver: %s is empty\n", v);
        return 2;
      }
    } else if (arg == "--api-key-env") {
      const char* v = value();
      if (v == nullptr) return Usage();
      options.auth.api_key = FromEnv(v);
      if (options.auth.api_key.empty()) {
        std::fprintf(stderr, "cube-devserver: %s is empty\n", v);
        return 2;
      }
    } else if (arg == "--admin") {
      options.admin = true;
    } else {
      return Usage();
    }
  }

  // Signals are taken by sigwait below, not by whichever thread they happen to hit.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  tools::cube_devserver::DevServer server(options);
  if (auto err = server.Start()) {
    std::fprintf(stderr, "cube-devserver: %s\n", err.Message().c_str());
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
