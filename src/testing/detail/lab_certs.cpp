/*
 * Builds X.509 certificates in memory with OpenSSL and saves them and their keys as PEM files. A
 * root comes from IssueCert with a null issuer and issuer key; passing that root and its key back
 * in signs further certificates. Ownership stays in the smart pointers, so an early return frees a
 * half-built certificate.
 */
#include "testing/detail/lab_certs.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <utility>

namespace corvane::testing::detail {
namespace {

// "hash" is computed from the public key of `cert` and "keyid" is copied from the subject key
// identifier of `signer`, so both must be set before this runs. X509_add_ext stores a copy, hence
// the free on either outcome.
bool AddExtension(X509* cert, X509* signer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Key NewKey() { return Key(EVP_EC_gen("P-256")); }

Cert IssueCert(EVP_PKEY* key, const std::string& common_name, EVP_PKEY* issuer_key, X509* issuer,
               bool ca, const std::string& sans) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, DER needs no leading zero byte: 0xff becomes 0x7f and the serial stays
  // within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // When self-signed, the issuer name is read from this same certificate, so its subject must
  // already be filled in.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  std::vector<std::pair<int, std::string>> extensions;
  if (ca) {
    extensions = {{NID_basic_constraints, "critical,CA:TRUE"},
                  {NID_key_usage, "critical,keyCertSign,cRLSign"},
                  {NID_subject_key_identifier, "hash"}};
  } else {
    extensions = {{NID_basic_constraints, "critical,CA:FALSE"},
                  {NID_key_usage, "critical,digitalSignature"},
                  {NID_ext_key_usage, "serverAuth"}};
    if (!sans.empty()) extensions.emplace_back(NID_subject_alt_name, sans);
  }
  if (issuer != nullptr) extensions.emplace_back(NID_authority_key_identifier, "keyid");
  for (const auto& [nid, value] : extensions) {
    if (!AddExtension(cert.get(), signer, nid, value)) return nullptr;
  }
  // Signing comes last because the signature covers every field above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) <= 0) {
    return nullptr;
  }
  return cert;
}

bool WriteCertsPem(const std::string& path, const std::vector<X509*>& certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = true;
  // A null entry or failed write skips the rest; an empty list succeeds with an empty file.
  for (X509* cert : certs) ok = ok && cert != nullptr && PEM_write_X509(f, cert) == 1;
  // Closing comes first in the test so that it happens even after a failure, and it reports errors
  // in flushing buffered data.
  return std::fclose(f) == 0 && ok;
}

bool WriteKeyPem(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // No cipher is given, so the key is written unencrypted.
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return std::fclose(f) == 0 && ok;
}

}  // namespace corvane::testing::detail
