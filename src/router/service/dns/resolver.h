// The service's own host-name resolver: asks the first nameserver of resolv.conf for A and
// AAAA records so that the answer's TTL is known, and falls back to the platform resolver.
// Caching and refresh timing are left to the callers.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/ip.h"

namespace corvane::service {

// Looks up the addresses of a host name. Safe to call from any thread.
class DNSHostResolver {
 public:
  virtual ~DNSHostResolver() = default;
  // The addresses in canonical order (no duplicates, IPv4 unmapped, sorted by text).
  [[nodiscard]] virtual std::expected<std::vector<netaddr::Addr>, base::Error> LookupIPAddr(
      const base::Context& ctx, std::string_view host) = 0;
};

struct TTLAnswer {
  std::vector<netaddr::Addr> addrs;
  std::chrono::seconds ttl{0};  // 0: the answer carried no usable TTL
};

// Offered beside DNSHostResolver by resolvers that know how long an answer stays valid;
// callers find it with dynamic_cast.
class DNSHostTTLResolver {
 public:
  virtual ~DNSHostTTLResolver() = default;
  [[nodiscard]] virtual std::expected<TTLAnswer, base::Error> LookupIPAddrWithTTL(
      const base::Context& ctx, std::string_view host) = 0;
};

// The platform's standard resolver: every address of a name, IPv4 and IPv6, bounded by
// the context.
using PlatformLookup = std::function<std::expected<std::vector<netaddr::Addr>, base::Error>(
    const base::Context& ctx, std::string_view name)>;

// One DNS exchange: a query message sent to `server` ("host:port") over UDP, the answer's
// wire bytes, within `timeout` and the context. Tests replace it.
using DNSExchange = std::function<std::expected<std::vector<uint8_t>, base::Error>(
    const base::Context& ctx, const std::string& server, const std::vector<uint8_t>& query,
    std::chrono::nanoseconds timeout)>;

struct SystemDNSHostResolverOptions {
  PlatformLookup fallback;  // empty: the platform's default resolver
  std::chrono::nanoseconds timeout = std::chrono::seconds(5);  // per direct exchange
  std::string resolv_conf = "/etc/resolv.conf";                // read on every lookup
  DNSExchange exchange;                                        // empty: real UDP
};

// Immutable; keeps nothing between calls.
class SystemDNSHostResolver final : public DNSHostResolver, public DNSHostTTLResolver {
 public:
  explicit SystemDNSHostResolver(SystemDNSHostResolverOptions options = {});

  [[nodiscard]] std::expected<std::vector<netaddr::Addr>, base::Error> LookupIPAddr(
      const base::Context& ctx, std::string_view host) override;
  [[nodiscard]] std::expected<TTLAnswer, base::Error> LookupIPAddrWithTTL(
      const base::Context& ctx, std::string_view host) override;

 private:
  SystemDNSHostResolverOptions options_;
};

}  // namespace corvane::service
