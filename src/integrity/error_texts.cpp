#include "integrity/error_texts.h"

#include <netdb.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/text.h"
#include "integrity/integrity.h"

namespace corvane::integrity {
namespace {

constexpr std::array kTexts = {
    ErrorText{kTextTimeout, kKindTimeout},
    ErrorText{"context deadline exceeded", kKindTimeout},
    ErrorText{kTextRefused, kKindRefused},
    ErrorText{kTextReset, kKindReset},
    ErrorText{kTextNetworkUnreachable, kKindRoute},
    ErrorText{kTextNoRoute, kKindRoute},
    ErrorText{kTextNoSuchHost, kKindDNS},
    ErrorText{kTextServerMisbehaving, kKindDNS},
    ErrorText{kTextPermission, kKindPermission},
    ErrorText{"x509: certificate signed by unknown authority", kKindCertificate},
    ErrorText{"x509: certificate has expired or is not yet valid", kKindCertificate},
    ErrorText{"x509: certificate is not valid for the requested name", kKindCertificate},
    ErrorText{"broken pipe", kKindNetwork},
    ErrorText{"tls: handshake failure", kKindNetwork},
};

}  // namespace

std::span<const ErrorText> CanonicalErrorTexts() { return kTexts; }

std::string ErrnoText(int err) {
  switch (err) {
    case ETIMEDOUT:
      return std::string(kTextTimeout);
    case ECONNREFUSED:
      return std::string(kTextRefused);
    case ECONNRESET:
      return std::string(kTextReset);
    case ENETUNREACH:
      return std::string(kTextNetworkUnreachable);
    case EHOSTUNREACH:
      return std::string(kTextNoRoute);
    case EACCES:
    case EPERM:
      return std::string(kTextPermission);
    case EPIPE:
      return "broken pipe";
    default:
      return base::AsciiLower(std::strerror(err));
  }
}

std::string ResolverErrorText(int gai_code, int err) {
  switch (gai_code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return std::string(kTextNoSuchHost);
    case EAI_AGAIN:
    case EAI_FAIL:
      return std::string(kTextServerMisbehaving);
    case EAI_SYSTEM:
      return ErrnoText(err);
    default:
      return base::AsciiLower(gai_strerror(gai_code));
  }
}

std::string CertificateErrorText(long verify_code) {  // NOLINT(google-runtime-int)
  switch (verify_code) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "x509: certificate is not valid for the requested name";
    default:
      return "x509: certificate verification failed: " +
             base::AsciiLower(X509_verify_cert_error_string(verify_code));
  }
}

}  // namespace corvane::integrity
