// Certificates of the lab's throw-away authorities, made with OpenSSL at run time: keys,
// CA and server certificates and their PEM files. Shared by the lab's files only.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::testing::detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A fresh P-256 key; null when OpenSSL fails.
[[nodiscard]] Key NewKey();

// A certificate for `key` named `common_name`, signed by `issuer_key` and `issuer` (self
// signed when both are null), valid from an hour ago for a day. A CA gets CA constraints;
// a server certificate gets `sans` ("DNS:a,IP:b", none when empty) and server usage.
// Null when OpenSSL fails.
[[nodiscard]] Cert IssueCert(EVP_PKEY* key, const std::string& common_name, EVP_PKEY* issuer_key,
                             X509* issuer, bool ca, const std::string& sans);

// Writes `certs` in order, or `key`, as PEM to `path`; false on failure.
[[nodiscard]] bool WriteCertsPem(const std::string& path, const std::vector<X509*>& certs);
[[nodiscard]] bool WriteKeyPem(const std::string& path, EVP_PKEY* key);

}  // namespace corvane::testing::detail
