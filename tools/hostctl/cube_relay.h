// For --show-cube: a relay on loopback between the plugin and Cube that passes every request on
// unchanged and keeps Cube's answers, so that hostctl can print what Cube said.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace tools::hostctl {

struct CubeExchange {
  std::string method;
  std::string path;  // without the query string, which repeats the query
  int status = 0;    // 0 when Cube gave no answer
  std::string body;  // Cube's answer, or why there was none
};

class CubeRelay {
 public:
  // Relays to the scheme, host and port of cube_url; requests that take longer than wait end
  // without an answer.
  static base::Result<std::unique_ptr<CubeRelay>> Start(const std::string& cube_url,
                                                        base::Duration wait);
  ~CubeRelay();

  // cube_url with the relay's address in place of Cube's: what the plugin is given.
  const std::string& URL() const { return url_; }
  std::vector<CubeExchange> Exchanges() const;

 private:
  struct Server;
  CubeRelay() = default;

  std::unique_ptr<Server> server_;
  std::string url_;
  mutable std::mutex mu_;
  std::vector<CubeExchange> exchanges_;
};

}  // namespace tools::hostctl
