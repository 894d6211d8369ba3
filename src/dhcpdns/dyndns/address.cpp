// Which public IPv4 address a provider should point at: the WAN network's configured
// address, else one the host reports on its device, else what the echo service sees.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/config.h"
#include "dhcpdns/dyndns/detail/providers.h"
#include "dhcpdns/dyndns/engine.h"
#include "network/interfaces/interfaces.h"

namespace corvane::dyndns {

namespace {

// Ample for the reply, since a dotted IPv4 address has at most 15 characters.
constexpr size_t kEchoLimit = 256;

// Built on the first call and shared afterwards; C++ makes the initialisation of a local static
// safe across threads. The RFC 1918 ranges are absent because UsablePublicIPv4 tests IsPrivate
// first.
const std::array<netaddr::Prefix, 12>& NonPublicRanges() {
  static const std::array<netaddr::Prefix, 12> ranges = [] {
    constexpr std::array<std::string_view, 12> kTexts = {
        "0.0.0.0/8",       "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
        "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "198.18.0.0/15",
        "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4"};
    std::array<netaddr::Prefix, 12> out{};
    // The parse result is dereferenced unchecked, so each text must be a valid prefix. The size 12
    // must match the number of texts: a spare slot would hold an empty text, which is no prefix.
    for (size_t i = 0; i < kTexts.size(); ++i) out[i] = netaddr::ParsePrefix(kTexts[i])->Masked();
    return out;
  }();
  return ranges;
}

// The first network whose role is exactly "wan" and, with a reference, whose id or
// interface name is the reference.
const config::NetworkConfig* DynamicDNSNetwork(std::string_view reference,
                                               const config::Config& cfg) {
  // A blank reference selects the first WAN network. The returned pointer refers into cfg and is
  // valid only as long as cfg is.
  const std::string_view ref = base::TrimSpace(reference);
  for (const config::NetworkConfig& network : cfg.networks) {
    if (network.interface.role != "wan") continue;
    if (ref.empty() || network.id == ref || network.interface.name == ref) return &network;
  }
  return nullptr;
}

// The address of "192.0.2.1/24" or "192.0.2.1", usable or not; none when unparsable.
std::optional<netaddr::Addr> AddressFromCIDR(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto prefix = netaddr::ParsePrefix(trimmed)) return prefix->Addr();
  if (auto addr = netaddr::ParseAddr(trimmed)) return *addr;
  return std::nullopt;
}

}  // namespace

bool UsablePublicIPv4(const netaddr::Addr& address) {
  if (!address.Is4() || !address.IsGlobalUnicast() || address.IsPrivate()) return false;
  for (const netaddr::Prefix& range : NonPublicRanges()) {
    if (range.Contains(address)) return false;
  }
  return true;
}

bool Engine::Usable(const netaddr::Addr& address) const {
  if (UsablePublicIPv4(address)) return true;
  if (!address.Is4()) return false;
  for (const netaddr::Prefix& prefix : seams_.usable_prefixes) {
    if (prefix.Contains(address)) return true;
  }
  return false;
}

std::expected<Engine::Resolved, base::Error> Engine::ResolveProviderAddress(
    const base::Context& ctx, const config::Config& cfg,
    const config::DynamicDNSProvider& provider) const {
  const config::NetworkConfig* network = DynamicDNSNetwork(provider.interface, cfg);
  if (network == nullptr) {
    return std::unexpected(
        base::Error("dynamic DNS provider does not reference a configured WAN network"));
  }
  // The device is set before any source is tried, so each successful result carries it, whichever
  // source gave the address.
  Resolved out{.address = {}, .device = std::string(base::TrimSpace(network->interface.name))};
  if (auto configured = AddressFromCIDR(network->interface.address);
      configured && Usable(*configured)) {
    out.address = *configured;
    return out;
  }
  // Without an interface reader or a device name there is nothing to ask on the host, and the echo
  // service is next.
  if (interfaces_ != nullptr && !out.device.empty()) {
    auto found = interfaces_->Get(ctx, out.device);
    if (!found)
      return std::unexpected(base::Errorf("read WAN interface %s: %w", out.device, found.error()));
    if (found->second) {
      for (const interfaces::Address& entry : found->first.addresses) {
        // The first usable address in the reported order wins; others, such as IPv6 ones, are
        // passed over.
        if (auto observed = AddressFromCIDR(entry.address); observed && Usable(*observed)) {
          out.address = *observed;
          return out;
        }
      }
    }
  }
  auto looked_up = LookupPublicIPv4(ctx, out.device);
  if (!looked_up) return std::unexpected(looked_up.error());
  out.address = *looked_up;
  return out;
}

std::expected<netaddr::Addr, base::Error> Engine::LookupPublicIPv4(
    const base::Context& ctx, const std::string& device) const {
  const std::string url =
      detail::EndpointOr(settings_.endpoints.public_ipv4_url, kDefaultPublicIPv4URL);
  if (url.empty())
    return std::unexpected(base::Error("public IPv4 lookup endpoint is not configured"));
  auto request = httpclient::NewRequest("GET", url);
  if (!request) return std::unexpected(request.error());
  request->body_limit = kEchoLimit;
  auto response = detail::ProviderClient(device, settings_.ca_bundle).Do(ctx, *request);
  if (!response) return std::unexpected(base::Errorf("lookup public IPv4: %w", response.error()));
  // Checked before the body is read, so that an error page is reported by its status and not as an
  // invalid address.
  if (!detail::IsSuccess(response->status)) {
    return std::unexpected(base::Errorf("public IPv4 lookup returned HTTP %d",
                                        static_cast<int64_t>(response->status)));
  }
  auto body = response->LimitedBody();
  if (!body) return std::unexpected(body.error());
  // Trimmed because a plain-text reply may end in a line break.
  auto address = netaddr::ParseAddr(base::TrimSpace(*body));
  if (!address)
    return std::unexpected(
        base::Errorf("public IPv4 lookup returned invalid address: %w", address.error()));
  // The same rule as for the other sources, but a refusal is an error here, as no further source
  // is left. An IPv6 reply parses and is then refused at this point.
  if (!Usable(*address)) {
    return std::unexpected(
        base::Errorf("public IPv4 lookup returned non-public IPv4 address %s", address->String()));
  }
  return *address;
}

}  // namespace corvane::dyndns
