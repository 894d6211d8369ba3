// Certificate pools for the TLS probes, kept apart so that only they see OpenSSL's types.
#pragma once

#include <memory>
#include <span>

struct x509_st;
struct stack_st_X509;

namespace corvane::integrity {

struct X509StackFree {
  void operator()(stack_st_X509* stack) const;
};
using X509Stack = std::unique_ptr<stack_st_X509, X509StackFree>;

// A pool holding (a reference to) each of `certs`, to verify the first presented
// certificate with the others as intermediates. Null only when memory runs out.
[[nodiscard]] X509Stack IntermediatesFrom(std::span<x509_st* const> certs);

}  // namespace corvane::integrity
