// The OpenSSL side of the gateway certificates: P-256 keys drawn from a random source, the
// CA and leaf profiles, SEC 1 and certificate PEM, loading, the reuse checks and the
// fingerprint. Shared by certificate.cpp only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "router/management/certificate.h"

namespace corvane::management::detail {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// A certificate with its private key and its DER bytes.
struct CertAndKey {
  Cert cert;
  PKey key;
  std::string der;
};

// What one certificate is made of besides its keys.
struct Profile {
  bool ca = false;
  std::string common_name;
  base::Time now;
  std::chrono::hours validity{0};
  std::vector<std::string> hosts;  // subject alternative names of a leaf, in order
  std::string serial;              // big-endian bytes (RandomSerial)
};

// A P-256 key whose private scalar is drawn from `random` (uniform in 1..n-1); the random
// source's error as it is.
[[nodiscard]] std::expected<PKey, base::Error> GenerateP256Key(const RandomSource& random);

// 16 random bytes read as a non-negative integer below 2^128; "generate certificate
// serial: %w".
[[nodiscard]] std::expected<std::string, base::Error> RandomSerial(const RandomSource& random);

// The DER of a certificate for `subject` by `profile`, signed by `issuer` (null: itself);
// the library's text on failure.
[[nodiscard]] std::expected<std::string, base::Error> CreateCertificate(const Profile& profile,
                                                                        EVP_PKEY* subject,
                                                                        const CertAndKey* issuer);

// The key in SEC 1 DER form inside one "EC PRIVATE KEY" PEM block; "encode EC private key:
// %w".
[[nodiscard]] std::expected<std::string, base::Error> EncodeECPrivateKey(EVP_PKEY* key);
// One "CERTIFICATE" PEM block holding `der`.
[[nodiscard]] std::string CertificatePEM(std::string_view der);
[[nodiscard]] std::expected<Cert, base::Error> ParseCertificate(std::string_view der);

// The certificate (the first PEM block, which must be "CERTIFICATE") and the key (the first
// PEM block of any type, whose bytes must be a SEC 1 EC private key). Errors: the read
// errors as they are, "%s does not contain a PEM certificate", "%s does not contain a PEM
// private key", the parse errors.
[[nodiscard]] std::expected<CertAndKey, base::Error> LoadCertificateAndKey(
    const std::string& cert_path, const std::string& key_path);

// Both EC keys with the same curve and public point.
[[nodiscard]] bool KeysMatch(EVP_PKEY* a, EVP_PKEY* b);
// The certificate carries basic constraints that mark it a CA.
[[nodiscard]] bool IsCA(X509* cert);
[[nodiscard]] base::Time NotBefore(X509* cert);
[[nodiscard]] base::Time NotAfter(X509* cert);

// Not a CA, its key matches, it ends strictly after now + `min_remaining`, it has begun,
// and every host is covered: an IP host by an equal IP entry (IPv4 equal to its mapped
// form), any other by a DNS entry equal ignoring case.
[[nodiscard]] bool LeafCertificateReusable(const CertAndKey& leaf,
                                           const std::vector<std::string>& hosts, base::Time now,
                                           std::chrono::nanoseconds min_remaining);

// SHA-256 of `der` as 32 upper-case hexadecimal pairs joined by ':'.
[[nodiscard]] std::string CertificateFingerprintSHA256(std::string_view der);

}  // namespace corvane::management::detail
