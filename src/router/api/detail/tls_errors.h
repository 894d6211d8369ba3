// The text of a failed TLS handshake, in the forms that the daemon's error sink knows as
// routine: "EOF", "remote error: tls: <alert>", "tls: first record does not look like a TLS
// handshake", "tls: client offered only unsupported versions", "tls: client didn't provide a
// certificate", "tls: bad certificate"; any other cause as "tls: <OpenSSL's reason>".
#pragma once

#include <string>

namespace corvane::api::detail {

// `openssl_error`: the code is an OpenSSL error (ERR_get_error form); `eof`: the peer
// closed the connection; `fallback`: the error's own text for anything else.
[[nodiscard]] std::string TLSHandshakeErrorText(bool openssl_error, bool eof, unsigned long code,
                                                const std::string& fallback);

}  // namespace corvane::api::detail
