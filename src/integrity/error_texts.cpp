/*
 * Translates failure codes from sockets, getaddrinfo, DNS answers, libcurl and certificate
 * verification into one small vocabulary of texts. Each function switches on its own code, and the
 * broader ones hand over to the narrower: a libcurl failure may end as an errno text or a
 * certificate text, a resolver failure as an errno text. Codes without a canonical text fall back
 * to the library's own description in lower case. The functions keep no state.
 */
#include "integrity/error_texts.h"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/text.h"
#include "integrity/integrity.h"

namespace corvane::integrity {
namespace {

// The mappings below do not read this table, and several texts, such as "broken pipe" and the x509
// ones, are spelled out again there. A change of wording has to be made in both places.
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
    ErrorText{kTextTlsHandshake, kKindNetwork},
    ErrorText{"EOF", kKindNetwork},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run.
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
    // Both refusals, of access and of privilege, read as one permission failure.
    case EACCES:
    case EPERM:
      return std::string(kTextPermission);
    case EPIPE:
      return "broken pipe";
    // ENODEV, for example, comes out as "no such device".
    default:
      return base::AsciiLower(std::strerror(err));
  }
}

// `err` must be the errno saved right after getaddrinfo returned, as later calls may overwrite it.
// It matters for EAI_SYSTEM alone.
std::string ResolverErrorText(int gai_code, int err) {
  switch (gai_code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    // Not every C library defines this code or the next, hence the guards.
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

// Call it for failures only: 0 would also read as "server misbehaving", just as 2 (SERVFAIL) does.
std::string DNSRcodeText(int rcode) {
  constexpr int kNXDomain = 3;
  return std::string(rcode == kNXDomain ? kTextNoSuchHost : kTextServerMisbehaving);
}

// `verify_result` is consulted only when peer verification failed, `os_errno` only for connect,
// handshake, send and receive failures.
std::string CurlErrorText(int curl_code, int os_errno, long verify_result,  // NOLINT
                          int max_redirects) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return std::string(kTextTimeout);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return std::string(kTextNoSuchHost);
    case CURLE_PEER_FAILED_VERIFICATION:
      // libcurl checks the name itself, after a chain that verified.
      return verify_result != X509_V_OK
                 ? CertificateErrorText(verify_result)
                 : "x509: certificate is not valid for the requested name";
    case CURLE_TOO_MANY_REDIRECTS:
      return base::Sprintf("stopped after %d redirects", static_cast<int64_t>(max_redirects));
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // A recorded errno is more precise than the curl code and goes first: CURLE_COULDNT_CONNECT
      // with ECONNREFUSED gives "connection refused".
      if (os_errno != 0) return ErrnoText(os_errno);
      if (curl_code == CURLE_SSL_CONNECT_ERROR) return std::string(kTextTlsHandshake);
      // Only send and receive errors are left for this branch; with no errno they count as a
      // connection that ended early.
      if (curl_code != CURLE_COULDNT_CONNECT) return "EOF";
      return base::AsciiLower(curl_easy_strerror(static_cast<CURLcode>(curl_code)));
    default:
      return base::AsciiLower(curl_easy_strerror(static_cast<CURLcode>(curl_code)));
  }
}

// An incomplete chain and a self-signed certificate share one text, since in both cases no trusted
// root vouches for the server.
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
    // The prefix keeps the word "certificate" in the text whatever OpenSSL's own description says.
    default:
      return "x509: certificate verification failed: " +
             base::AsciiLower(X509_verify_cert_error_string(verify_code));
  }
}

}  // namespace corvane::integrity
