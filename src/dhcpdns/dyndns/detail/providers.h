// The provider updates and the request helpers they share with the address lookup.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/dns.h"
#include "dhcpdns/dyndns/engine.h"
#include "host/httpclient/httpclient.h"

namespace corvane::dyndns::detail {

struct ProviderUpdate {
  std::string status{};  // "ok" or "updated"
  bool updated = false;
};

// What one provider's update works with.
struct ProviderCall {
  const base::Context& ctx;
  const httpclient::Client& client;
  const config::DynamicDNSProvider& provider;
  const Endpoints& endpoints;
  std::string address{};  // dotted IPv4
};

// A fresh client for one update or lookup, its sockets bound to `device` when that is not
// empty. It follows no redirect: one could carry the credentials to another host.
[[nodiscard]] httpclient::Client ProviderClient(std::string_view device,
                                                const std::string& ca_bundle);

// The trimmed `configured` endpoint, or `fallback` when that is empty.
[[nodiscard]] std::string EndpointOr(std::string_view configured, std::string_view fallback);

// `url` parsed, with `set` replacing those keys of its query and the query written again
// with its keys in sorted order. The URL parser's and the query's errors unchanged.
[[nodiscard]] std::expected<std::string, base::Error> WithQuery(
    std::string_view url, const std::vector<std::pair<std::string, std::string>>& set);

// Whether a status is a success (2xx).
[[nodiscard]] constexpr bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// The dispatch on the provider's kind: "unsupported dynamic DNS provider %q" for others.
[[nodiscard]] std::expected<ProviderUpdate, base::Error> UpdateProvider(
    const base::Context& ctx, const config::DynamicDNSProvider& provider,
    const std::string& address, const std::string& device, const Settings& settings);

[[nodiscard]] std::expected<ProviderUpdate, base::Error> UpdateDuckDNS(const ProviderCall& call);
[[nodiscard]] std::expected<ProviderUpdate, base::Error> UpdateNoIP(const ProviderCall& call);
[[nodiscard]] std::expected<ProviderUpdate, base::Error> UpdateCloudflare(const ProviderCall& call);

// What the DuckDNS update names: the host name trimmed, lower-cased, without dots at
// either end and without the zone suffix.
[[nodiscard]] std::string DuckDNSDomain(std::string_view hostname);

}  // namespace corvane::dyndns::detail
