/*
 * Builds and handles mutual TLS certificates with OpenSSL. GenerateCertificate fills a certificate
 * in a fixed order: subject and public key before the extensions, the signature after every field,
 * then the PEM and DER encodings. CheckCertificate loads such a PEM pair back, and CertificatePool
 * reduces PEM text to the certificates that parse. Owning pointers free the OpenSSL objects on
 * early returns, and OpenSSL's per-thread error queue is the only state that the functions share.
 */
#include "internal/processprotocol/auto_mtls.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace internal::processprotocol {

namespace {

// The free function is a template argument, so the deleter holds no data and each call is bound at
// compile time.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

constexpr const char* kOrganization = "Orvane Plugin";
// 262980 hours: thirty years of 365.25 days.
constexpr long kValiditySeconds = 262980L * 3600L;

// Reports the earliest queued error, usually the root cause, and drops the rest so that they
// cannot be blamed on a later call. With an empty queue the text stays "unknown error".
base::Error OpenSSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return base::NewError(std::string(what) + ": " + buf);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and vanish with it, hence the copy.
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// Issuer and subject in the context are the same certificate, as it signs itself. The "hash" value
// of the subject key identifier is computed from the certificate's public key, so X509_set_pubkey
// must have run before.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores its own copy at the end of the list (-1), so `ext` is still freed here.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

base::Result<Certificate> GenerateCertificate() {
  Pkey key(EVP_EC_gen("P-521"));
  if (!key) return OpenSSLError("generate key");

  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return OpenSSLError("new certificate");

  // A random serial number below 2^128.
  Bignum serial(BN_new());
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return OpenSSLError("serial number");
  }

  // Both offsets count from the current time. Starting 30 seconds back lets a peer whose clock
  // runs slightly behind accept the certificate at once.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -30) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds)) {
    return OpenSSLError("validity");
  }

  // `name` points into the certificate and must not be freed. Setting the same name as issuer
  // below makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>(kOrganization), -1, -1,
                                  0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return OpenSSLError("subject");
  }

  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage,
                    "critical,digitalSignature,keyEncipherment,keyAgreement,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "clientAuth,serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost")) {
    return OpenSSLError("extensions");
  }

  // The signature covers all fields set above, so any change after this line would invalidate it.
  // Success returns the signature's length, not 1.
  if (X509_sign(cert.get(), key.get(), EVP_sha512()) <= 0) return OpenSSLError("sign");

  Certificate out;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, so CheckCertificate can load it without a
  // passphrase.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return OpenSSLError("encode");
  }
  out.cert_pem = BioText(cert_bio.get());
  out.key_pem = BioText(key_bio.get());
  // A null output pointer makes i2d_X509 return only the length, which sizes the buffer for the
  // second call.
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return OpenSSLError("encode");
  out.cert_der.resize(static_cast<size_t>(der_len));
  // i2d_X509 moves the pointer past what it wrote, so it gets this separate variable.
  auto* p = reinterpret_cast<unsigned char*>(out.cert_der.data());
  i2d_X509(cert.get(), &p);
  return out;
}

base::Error CheckCertificate(const Certificate& certificate) {
  // These BIOs read the strings in place without copying, so the strings must stay unchanged while
  // they are in use.
  Bio cert_bio(
      BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size())));
  Bio key_bio(
      BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size())));
  if (!cert_bio || !key_bio) return OpenSSLError("load");
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return OpenSSLError("certificate");
  Pkey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!key) return OpenSSLError("private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return OpenSSLError("private key does not match public key");
  }
  return {};
}

std::string CertificatePool(std::string_view pem, int* count) {
  *count = 0;
  std::string out;
  Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Reaching the end of the input also shows up as a failed read, so this is the loop's normal
    // exit.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && std::string_view(header).empty()) {
      const unsigned char* p = data;
      Cert cert(d2i_X509(nullptr, &p, len));
      // d2i_X509 advances `p` past what it parsed; stopping short of the end means trailing bytes,
      // and such a block is skipped.
      if (cert && p == data + len) {
        Bio pem_out(BIO_new(BIO_s_mem()));
        if (pem_out && PEM_write_bio_X509(pem_out.get(), cert.get()) == 1) {
          out += BioText(pem_out.get());
          ++*count;
        }
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The failed read that ended the loop, and any block that did not parse, left errors queued that
  // a later OpenSSLError would otherwise report.
  ERR_clear_error();
  return out;
}

std::string Base64NoPadding(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // This is the exact length, rounded up: 1, 2 and 3 bytes give 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Plain char may be signed; without the cast a byte above 127 would turn negative and overwrite
  // the neighbouring bits.
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One byte fills two characters, the second padded with zero bits: "M" (77) gives 19 and 16, so
  // "TQ". Two bytes fill three: "Ma" gives "TWE".
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace internal::processprotocol
