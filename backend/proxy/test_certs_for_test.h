// Certificates for tests, made with the openssl command below TMPDIR: one authority and the
// server and client certificates it signs.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace backend::proxy {

struct TestPKI {
  std::filesystem::path dir;
  std::string ca_cert, ca_key;  // paths

  // A fresh authority in a new folder below TMPDIR; false when openssl failed.
  bool Init(const std::string& name) {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::filesystem::path(tmp != nullptr && *tmp ? tmp : "/tmp") /
          (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ca_cert = (dir / "ca.pem").string();
    ca_key = (dir / "ca.key").string();
    return Run(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=test-ca -keyout " +
        ca_key + " -out " + ca_cert);
  }
  // A certificate for cn (also its DNS and 127.0.0.1 names), signed by the authority; the
  // paths of the certificate and its key.
  bool Issue(const std::string& cn, std::string& cert, std::string& key) {
    cert = (dir / (cn + ".pem")).string();
    key = (dir / (cn + ".key")).string();
    std::string csr = (dir / (cn + ".csr")).string();
    std::string ext = (dir / (cn + ".ext")).string();
    std::ofstream(ext) << "subjectAltName=DNS:" << cn << ",IP:127.0.0.1\n";
    return Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
               cn + " -keyout " + key + " -out " + csr) &&
           Run("openssl x509 -req -in " + csr + " -CA " + ca_cert + " -CAkey " + ca_key +
               " -CAcreateserial -days 2 -extfile " + ext + " -out " + cert);
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  ~TestPKI() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  static bool Run(const std::string& cmd) {
    return std::system((cmd + " 2>/dev/null").c_str()) == 0;
  }
};

}  // namespace backend::proxy
