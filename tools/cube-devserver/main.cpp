// cube-devserver: a Cube REST API over a small built-in model on 127.0.0.1, for development,
// demos and tests.
//
//   cube-devserver [--port N] [--api-secret-env NAME | --api-secret-file PATH |
//                   --api-key-env NAME | --api-key-file PATH] [--admin]
//
// Credentials come from environment variables or files (so they stay out of process listings):
// with a secret, requests need an HS256 token signed with it; with a key, that key; with
// neither, nothing. --admin adds the /__admin/ routes that script faults and list received
// requests. Prints "listening on 127.0.0.1:PORT" once it accepts connections; stops on SIGINT
// or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/cube-devserver/dev_server.h"

namespace {

constexpr const char* kUsage =
    "usage: cube-devserver [flags]\n"
    "A Cube REST API over a small built-in model (orders, customers and their views) on\n"
    "127.0.0.1, for development, demos and tests.\n"
    "\n"
    "  --port N                 the port to listen on (default 0: a free one, as printed)\n"
    "  --api-secret-env NAME    self-hosted: requests need an HS256 token signed with the secret\n"
    "                           in this environment variable\n"
    "  --api-secret-file PATH   the same, with the secret read from this file\n"
    "  --api-key-env NAME       Cube Cloud: requests need the API key in this environment\n"
    "                           variable as their Authorization header\n"
    "  --api-key-file PATH      the same, with the key read from this file\n"
    "  --admin                  add the /__admin/ routes that script faults and list the\n"
    "                           requests received\n"
    "  -h, --help               print this text and exit\n"
    "\n"
    "Without a secret or a key every request is accepted (a self-hosted-dev deployment).\n"
    "Prints \"listening on 127.0.0.1:PORT\" once it accepts connections; stops on SIGINT or\n"
    "SIGTERM. Exit status: 0 stopped, 1 could not listen, 2 a flag mistake.\n";

// One line for a flag mistake; the whole text is behind --help.
int FlagMistake(const std::string& message) {
  std::fprintf(stderr, "cube-devserver: %s (cube-devserver --help lists every flag)\n",
               message.c_str());
  return 2;
}

std::string FromEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The file's content without the line end editors add; empty when it cannot be read.
std::string FromFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  tools::cube_devserver::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--admin") {
      options.admin = true;
      continue;
    }
    if (arg != "--port" && arg != "--api-secret-env" && arg != "--api-secret-file" &&
        arg != "--api-key-env" && arg != "--api-key-file") {
      return FlagMistake("unknown flag " + arg);
    }
    if (i + 1 >= argc) return FlagMistake(arg + " needs a value");
    const char* v = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      long port = std::strtol(v, &end, 10);
      if (*v == '\0' || *end != '\0' || port < 0 || port > 65535) {
        return FlagMistake("--port \"" + std::string(v) + "\": a port number from 0 to 65535");
      }
      options.port = static_cast<int>(port);
      continue;
    }
    const bool secret = arg.starts_with("--api-secret");
    const bool from_env = arg.ends_with("-env");
    std::string value = from_env ? FromEnv(v) : FromFile(v);
    if (value.empty()) {
      return FlagMistake(arg + " " + v +
                         (from_env ? ": that environment variable is empty or not set"
                                   : ": that file is empty or cannot be read"));
    }
    (secret ? options.auth.api_secret : options.auth.api_key) = std::move(value);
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
