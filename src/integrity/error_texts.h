// The texts the integrity probes give their failures, so that ClassifyErrorText reads the
// intended kind from them: the platform's own words do not say it ("Connection timed
// out" holds no "timeout", "Name or service not known" no "no such host"). Each mapping
// turns one source of failures (errno, getaddrinfo, certificate verification) into these
// texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane::integrity {

struct ErrorText {
  std::string_view text;
  std::string_view kind;  // what ClassifyErrorText makes of it
};

// Every canonical failure text with its kind.
[[nodiscard]] std::span<const ErrorText> CanonicalErrorTexts();

inline constexpr std::string_view kTextTimeout = "i/o timeout";
inline constexpr std::string_view kTextRefused = "connection refused";
inline constexpr std::string_view kTextReset = "connection reset by peer";
inline constexpr std::string_view kTextNetworkUnreachable = "network is unreachable";
inline constexpr std::string_view kTextNoRoute = "no route to host";
inline constexpr std::string_view kTextNoSuchHost = "no such host";
inline constexpr std::string_view kTextServerMisbehaving = "server misbehaving";
inline constexpr std::string_view kTextPermission = "permission denied";
inline constexpr std::string_view kTextTlsHandshake = "tls: handshake failure";

// A socket call's errno; unlisted values keep the system's text, lower-cased.
[[nodiscard]] std::string ErrnoText(int err);
// A getaddrinfo result code; EAI_SYSTEM reads `err`.
[[nodiscard]] std::string ResolverErrorText(int gai_code, int err);
// A DNS response code other than NOERROR: NXDOMAIN (3) "no such host", any other
// "server misbehaving".
[[nodiscard]] std::string DNSRcodeText(int rcode);
// A failed libcurl transfer: its CURLcode, the socket errno it recorded, its certificate
// verification result and the redirect limit it had.
[[nodiscard]] std::string CurlErrorText(int curl_code, int os_errno,
                                        long verify_result,  // NOLINT(google-runtime-int)
                                        int max_redirects);
// An X509_V_ERR_* code of certificate verification: "x509: certificate ...".
[[nodiscard]] std::string CertificateErrorText(long verify_code);  // NOLINT(google-runtime-int)

}  // namespace corvane::integrity
