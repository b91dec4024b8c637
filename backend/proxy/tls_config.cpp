/*
 * Builds a client-side OpenSSL context from PEM texts. NewTLSConfig takes the roots and the client
 * pair either from values or from files, checks and adds each root, and then passes the pair to
 * UsePair, so both sources share the same final steps. The helpers empty OpenSSL's error queue
 * before they return, because leftovers in it would confuse later TLS calls on the same thread.
 */
#include "backend/proxy/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/format.h"

namespace backend::proxy {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The BIO reads straight from the caller's memory without copying it, so the text must outlive the
// BIO.
BioPtr MemBio(std::string_view pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// Whether the first PEM block of the text is a certificate.
bool FirstBlockIsCertificate(std::string_view pem) {
  BioPtr bio = MemBio(pem);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // Only the label and the encoding are checked. A block labelled as a certificate with other
  // content passes here and fails in AppendCerts, which is why the two have separate errors.
  bool ok = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1 &&
            std::string_view(name) == "CERTIFICATE";
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  ERR_clear_error();
  return ok;
}

// Adds every certificate of the PEM text; false when none parsed.
bool AppendCerts(X509_STORE* store, std::string_view pem) {
  BioPtr bio = MemBio(pem);
  int added = 0;
  // Reading stops at the end of the text or at the first block that does not parse; the
  // certificates added before that still count.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    // The store holds a reference of its own, so this one is dropped whether or not the add
    // succeeded.
    X509_free(cert);
  }
  ERR_clear_error();
  return added > 0;
}

// The certificate goes in before the key, so that the key can be checked against it.
base::Error UsePair(SSL_CTX* ctx, std::string_view cert_pem, std::string_view key_pem) {
  BioPtr cert_bio = MemBio(cert_pem);
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) {
    ERR_clear_error();
    return base::NewError("tls: failed to find any PEM data in certificate input");
  }
  bool cert_ok = SSL_CTX_use_certificate(ctx, cert) == 1;
  X509_free(cert);
  if (!cert_ok) {
    ERR_clear_error();
    return base::NewError("tls: failed to use the client certificate");
  }
  // Further certificates of the text are the chain.
  while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add1_chain_cert(ctx, extra) != 1) ERR_clear_error();
    X509_free(extra);
  }
  ERR_clear_error();
  BioPtr key_bio = MemBio(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return base::NewError("tls: failed to find any PEM data in key input");
  }
  bool key_ok = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!key_ok) return base::NewError("tls: private key does not match public key");
  return {};
}

}  // namespace

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed stream open need not set errno, so a zero is reported as a missing file.
  if (!in) return base::Errorf("open %s: %s", path, ErrnoText(errno == 0 ? ENOENT : errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return base::Errorf("read %s: %s", path, ErrnoText(EIO));
  return out.str();
}

base::Result<SSLCtxPtr> NewTLSConfig(const ClientCfg& cfg) {
  SSLCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::NewError("tls: cannot create a context");
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  std::string cert_pem;
  std::string key_pem;
  // The two sources are never mixed: once root values are given, no file is read, even if the
  // client pair's values are empty.
  if (!cfg.RootCAsVals.empty()) {
    for (const std::string& root : cfg.RootCAsVals) {
      if (!FirstBlockIsCertificate(root)) return base::NewError("root ca is invalid");
      if (!AppendCerts(store, root)) {
        return base::NewError("failed to append CA certificate to pool");
      }
    }
    cert_pem = cfg.ClientCertVal;
    key_pem = cfg.ClientKeyVal;
  } else if (!cfg.RootCAs.empty()) {
    for (const std::string& path : cfg.RootCAs) {
      auto root = ReadFile(path);
      if (!root.ok()) return root.error();
      if (!FirstBlockIsCertificate(*root)) return base::NewError("root ca is invalid");
      if (!AppendCerts(store, *root)) {
        return base::Errorf("failed to append CA certificate %s", path);
      }
    }
    auto cert = ReadFile(cfg.ClientCert);
    if (!cert.ok()) return cert.error();
    auto key = ReadFile(cfg.ClientKey);
    if (!key.ok()) return key.error();
    cert_pem = std::move(cert).value();
    key_pem = std::move(key).value();
  } else {
    return base::NewError("one or more root ca are required");
  }
  if (auto err = UsePair(ctx.get(), cert_pem, key_pem)) return err;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // The handshake fails unless the server's chain leads to one of the roots added above; the
  // system's default roots are not loaded.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace backend::proxy
