/*
 * Builds an OpenSSL stack that holds its own reference to each non-null certificate, so it may
 * outlive the caller's references.
 */
#include "integrity/certs.h"

#include <openssl/x509.h>

namespace corvane::integrity {

void X509StackFree::operator()(stack_st_X509* stack) const { sk_X509_pop_free(stack, X509_free); }

X509Stack IntermediatesFrom(std::span<x509_st* const> certs) {
  X509Stack pool(sk_X509_new_null());
  if (!pool) return pool;
  for (X509* cert : certs) {
    if (cert == nullptr) continue;
    if (X509_up_ref(cert) != 1) return nullptr;
    if (sk_X509_push(pool.get(), cert) <= 0) {
      // The stack did not take this reference, so it is dropped here.
      X509_free(cert);
      return nullptr;
    }
  }
  return pool;
}

}  // namespace corvane::integrity
