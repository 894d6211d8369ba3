// The pieces of SystemDNSHostResolver, used only inside the service package: the direct
// query of the resolv.conf nameserver, the real UDP exchange, the platform lookup that a
// context can abandon, and the canonical form of address lists.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/ip.h"
#include "router/service/dns/resolver.h"

namespace corvane::service {

// The addresses of the "nameserver" lines of the resolv.conf at `path`, in file order; lines
// whose value is no IP address are skipped, as the C library does. Read errors name the path.
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> ResolvConfNameservers(
    const std::string& path);

// "192.0.2.53:53", or "[2001:db8::53]:53" for a server text containing ':'.
[[nodiscard]] std::string NameserverEndpoint(std::string_view server);

// A and then AAAA for `name` (made absolute) from the first nameserver of
// `options.resolv_conf`, each exchange bounded by `options.timeout` and `ctx`. Addresses of
// either query and their smallest positive TTL; otherwise one error joining the failures of
// both queries with "; ", or "no nameservers in resolv.conf", "no usable A or AAAA records",
// or the resolv.conf read error.
[[nodiscard]] std::expected<TTLAnswer, base::Error> LookupDNS(
    const base::Context& ctx, std::string_view name, const SystemDNSHostResolverOptions& options);

// No invalid entries, IPv4-mapped addresses as IPv4, one entry per address (the later one
// wins, with its zone), ordered by the text of the address without its zone, byte-wise.
[[nodiscard]] std::vector<netaddr::Addr> CanonicalIPAddrs(const std::vector<netaddr::Addr>& addrs);

// The default DNSExchange: sends `query` over UDP to `server` ("host:port") and returns the
// first datagram that carries the query's id, within `timeout` and `ctx`. Errors name the
// server: "dns exchange with 192.0.2.53:53: i/o timeout", "...: connection refused", or the
// context's error (wrapped, so base::Is finds it).
[[nodiscard]] std::expected<std::vector<uint8_t>, base::Error> UDPExchange(
    const base::Context& ctx, const std::string& server, const std::vector<uint8_t>& query,
    std::chrono::nanoseconds timeout);

// The default PlatformLookup: every IPv4 and IPv6 address that the C library's resolver
// (getaddrinfo) gives for `name`. Errors read "lookup printer.lan: no such host".
[[nodiscard]] std::expected<std::vector<netaddr::Addr>, base::Error> PlatformLookupIPAddr(
    const base::Context& ctx, std::string_view name);

// Runs `lookup` on a thread of its own and waits for it until `ctx` ends; then the context's
// error comes back at once and the thread finishes on its own, its result dropped. For calls
// that block without a way to cancel them.
[[nodiscard]] std::expected<std::vector<netaddr::Addr>, base::Error> RunAbandonable(
    const base::Context& ctx,
    std::function<std::expected<std::vector<netaddr::Addr>, base::Error>()> lookup);

}  // namespace corvane::service
