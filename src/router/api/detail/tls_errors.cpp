/*
 * Checks run from the most certain cause to the least: the peer's close, then an error that is not
 * OpenSSL's, then the reason number inside the code. Only a reason that matches no case reaches
 * OpenSSL's own text.
 */
#include "router/api/detail/tls_errors.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/text.h"

namespace corvane::api::detail {

std::string TLSHandshakeErrorText(bool openssl_error, bool eof, unsigned long code,
                                  const std::string& fallback) {
  if (eof) return "EOF";
  if (!openssl_error) return fallback;
  const int reason = ERR_GET_REASON(code);
  // A fatal alert from the peer arrives as the offset (1000) plus the alert's number: reason 1042
  // is alert 42 and gives "remote error: tls: bad certificate".
  if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) {
    return "remote error: tls: " +
           base::AsciiLower(SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET));
  }
  switch (reason) {
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
      return "tls: first record does not look like a TLS handshake";
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
      return "tls: client offered only unsupported versions";
    case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
      return "tls: client didn't provide a certificate";
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      return "tls: bad certificate";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return "EOF";
    default:
      break;
  }
  // OpenSSL returns null for a code it has no text for, and a std::string must not be built from
  // null.
  const char* text = ERR_reason_error_string(code);
  return std::string("tls: ") + (text != nullptr ? text : fallback.c_str());
}

}  // namespace corvane::api::detail
