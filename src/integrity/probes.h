// The probes of an integrity test: DNS lookups, TCP connects, TLS handshakes and HTTP
// requests towards the target, each bound to its path's interface when it has one. Every
// probe returns exactly one Check and never an error: failures become its status, error
// and error kind. Each spends at most the probe budget of its Settings (the direct HTTP
// probe that budget per address) within the caller's context, whose deadline bounds all.
// Called one after another by the run; a probe shares nothing with another.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netaddr/url.h"
#include "integrity/dial.h"
#include "integrity/integrity.h"

namespace corvane::integrity {

// Whether the router's own DNS filtering would answer `host`: allow list first, then the
// effective block list. No network work; always sets the detail.
[[nodiscard]] Check CheckLocalPolicy(std::string_view host, const config::Config& cfg);

// The host's system resolver, both families, no socket bound.
[[nodiscard]] Check LookupSystemDNS(const base::Context& ctx, const std::string& host,
                                    const ProbeEnv& env);

// Plain DNS straight to `resolver` ("addr:port", "[v6]:port") over the path's sockets: UDP,
// and TCP after a truncated answer; A and AAAA.
[[nodiscard]] Check LookupTrustedDNS(const base::Context& ctx, const std::string& host,
                                     const std::string& resolver, const ProbePath& path,
                                     const ProbeEnv& env);

// A connect to each address on `port` until one succeeds.
[[nodiscard]] Check ProbeTCP(const base::Context& ctx, const std::vector<std::string>& addresses,
                             const std::string& port, const ProbePath& path, const ProbeEnv& env);

// A TLS handshake (minimum TLS 1.2) with each address on port 443 until one completes:
// with SNI, the host as server name and the configured roots verifying the certificate for
// it; without, no name and no verification (skipped for an IP target).
[[nodiscard]] Check ProbeTLS(const base::Context& ctx, const std::vector<std::string>& addresses,
                             const std::string& host, bool with_sni, const ProbePath& path,
                             const ProbeEnv& env);

// A handshake with the host as server name but no verification; the captured leaf is then
// verified for the host with the presented intermediates. A bad certificate is "warn".
[[nodiscard]] Check InspectTLSCertificate(const base::Context& ctx,
                                          const std::vector<std::string>& addresses,
                                          const std::string& host, const ProbePath& path,
                                          const ProbeEnv& env);

// The host's A and AAAA records from the DNS-over-HTTPS JSON interface at the settings'
// host, both queries within one budget, over the path's connections.
[[nodiscard]] Check LookupDoH(const base::Context& ctx, const std::string& host,
                              const ProbePath& path, const ProbeEnv& env);

// The addresses of a DNS-over-HTTPS JSON answer ("Answer" entries of type 1 and 28, the
// IPv4-mapped ones in IPv4 form), unique and sorted; a decode error for a body that is not
// a JSON object or was `cut_off` at the body limit.
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> DecodeDoHAddresses(
    std::string_view body, bool cut_off);

// GET of the target with every connection forced to `address` and the target's port,
// following no redirect, within the HTTP budget of its own.
[[nodiscard]] Check ProbeHTTPAddress(const base::Context& ctx, const netaddr::URL& target,
                                     const std::string& address, const ProbePath& path,
                                     const ProbeEnv& env);

// ProbeHTTPAddress on each address until one answers "ok" or "warn" ("http_direct").
[[nodiscard]] Check ProbeHTTPWithAddresses(const base::Context& ctx, const netaddr::URL& target,
                                           const std::vector<std::string>& addresses,
                                           const ProbePath& path, const ProbeEnv& env);

// GET of the target through `proxy`, following at most four redirects ("http_proxy").
[[nodiscard]] Check ProbeHTTP(const base::Context& ctx, const netaddr::URL& target,
                              const netaddr::URL& proxy, const ProbePath& path,
                              const ProbeEnv& env);

// A cleartext GET to the first address on port 80 with the target's path as written and
// `host` only in the Host header ("http_host_header").
[[nodiscard]] Check ProbeHTTPHostHeader(const base::Context& ctx, const netaddr::URL& target,
                                        const std::vector<std::string>& addresses,
                                        const std::string& host, const ProbePath& path,
                                        const ProbeEnv& env);

}  // namespace corvane::integrity
