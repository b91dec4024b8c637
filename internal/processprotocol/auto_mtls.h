// Automatic mutual TLS: the plugin makes itself a fresh self-signed certificate and accepts only
// clients whose certificate is among the host's, which come in PLUGIN_CLIENT_CERT.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace internal::processprotocol {

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};

// An ECDSA P-521 key and a certificate for "localhost" that it signs itself, usable for server
// and client authentication, valid from 30 seconds ago for 30 years.
base::Result<Certificate> GenerateCertificate();

// Parses `pem` back into a certificate and key, as the TLS layer will; fails when either does not
// load or they do not belong together.
base::Error CheckCertificate(const Certificate& certificate);

// The certificates of `pem` that parse, re-encoded as PEM; blocks that are not certificates, or
// do not parse, are passed over. `count` receives how many were kept.
std::string CertificatePool(std::string_view pem, int* count);

// Base64 with the standard alphabet and without padding.
std::string Base64NoPadding(std::string_view bytes);

}  // namespace internal::processprotocol
