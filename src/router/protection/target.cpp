// A rule's target: an address or prefix (classified by its length), a domain or a device.
#include <re2/re2.h>

#include <string>
#include <string_view>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "router/protection/detail/target.h"
#include "world/normalize.h"
#include "world/text.h"

namespace corvane::protection::detail {
namespace {

// Built once; read-only afterwards, so any thread may match it.
const re2::RE2& DomainLabel() {
  // One label of 1 to 63 characters: a letter or digit at each end and up to 61 letters, digits or
  // hyphens between, so 1 + 61 + 1 = 63. The optional group lets a single character pass, while
  // "-a" and "a-" fail. Upper case is not matched, so the text must be lower-cased first.
  static const re2::RE2 pattern("[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?");
  return pattern;
}

base::Status ValidateIPTarget(const netaddr::Addr& addr, int bits) {
  if (bits == 0) return std::unexpected(base::Error("IP target must not be a default route"));
  if (addr.IsUnspecified())
    return std::unexpected(base::Error("IP target must not be unspecified"));
  if (addr.IsMulticast()) return std::unexpected(base::Error("IP target must not be multicast"));
  return {};
}

std::expected<netaddr::Prefix, base::Error> ParseIPTarget(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::unexpected(base::Error("IP target is required"));
  if (auto addr = netaddr::ParseAddr(trimmed)) {
    const netaddr::Addr host = addr->WithZone("");
    if (auto valid = ValidateIPTarget(host, host.BitLen()); !valid) {
      return std::unexpected(valid.error());
    }
    return netaddr::PrefixFrom(host, host.BitLen());
  }
  auto prefix = netaddr::ParsePrefix(trimmed);
  if (!prefix) {
    return std::unexpected(base::Error("IP target must be an IP address or CIDR prefix"));
  }
  if (prefix->Masked() != *prefix) {
    return std::unexpected(base::Error("CIDR target must have host bits set to zero"));
  }
  if (auto valid = ValidateIPTarget(prefix->Addr(), prefix->Bits()); !valid) {
    return std::unexpected(valid.error());
  }
  return *prefix;
}

Target IPTarget(const netaddr::Prefix& prefix) {
  Target t;
  // The kind follows the parsed prefix, not the rule: a CIDR rule that names one address comes out
  // as kKindBlockIP.
  t.kind = std::string(prefix.IsSingleIP() ? kKindBlockIP : kKindBlockCIDR);
  t.target = prefix.String();
  t.set_name = std::string(prefix.Addr().Is4() ? kBlockSetV4 : kBlockSetV6);
  t.operation = Operation{.plane = std::string(kPlaneNftables),
                          .action = std::string(kActionAddElement),
                          .set = t.set_name,
                          .elements = {t.target},
                          .value = {},
                          .expires_at = std::nullopt};
  t.subject = world::NewSubject("firewall_flow", t.target, "Protection target " + t.target);
  return t;
}

}  // namespace

std::expected<std::string, base::Error> NormalizeDomain(std::string_view text) {
  std::string domain = base::ToLower(base::TrimSpace(text));
  // Just one dot goes, so "Example.COM." and "example.com" give the same target; a lone "."
  // becomes empty and fails the next check.
  if (domain.ends_with('.')) domain.pop_back();
  if (domain.empty()) return std::unexpected(base::Error("domain target is required"));
  if (domain.find_first_of("/*\\ \t\r\n") != std::string::npos) {
    return std::unexpected(base::Error("domain target must be a plain domain name"));
  }
  if (netaddr::ParseAddr(domain)) {
    return std::unexpected(base::Error("domain target must not be an IP address"));
  }
  // The labels are views into `domain`, which must stay unchanged until the loop ends.
  const std::vector<std::string_view> labels = base::Split(domain, '.');
  if (labels.size() < 2) {
    return std::unexpected(base::Error("domain target must contain at least two labels"));
  }
  for (std::string_view label : labels) {
    if (!RE2::FullMatch(label, DomainLabel())) {
      return std::unexpected(base::Error("domain target contains an invalid label"));
    }
  }
  return domain;
}

std::expected<Target, base::Error> NormalizeTarget(const Rule& rule) {
  // Both IP kinds share one parser, so either accepts an address or a prefix.
  if (rule.kind == kKindBlockIP || rule.kind == kKindBlockCIDR) {
    auto prefix = ParseIPTarget(rule.target);
    if (!prefix) return std::unexpected(prefix.error());
    return IPTarget(*prefix);
  }
  if (rule.kind == kKindBlockDomain) {
    auto domain = NormalizeDomain(rule.target);
    if (!domain) return std::unexpected(domain.error());
    Target t;
    t.kind = rule.kind;
    t.target = *domain;
    // The name travels in `value`; set and elements stay empty, unlike the operation of an IP
    // target.
    t.operation = Operation{.plane = "dns",
                            .action = "block_domain",
                            .set = {},
                            .elements = {},
                            .value = *domain,
                            .expires_at = std::nullopt};
    t.subject = world::NewSubject("dns_domain", *domain, *domain);
    return t;
  }
  if (rule.kind == kKindQuarantineDevice) {
    std::string device = world::NormalizeID(rule.target);
    // Checked after normalising, so an ID of which nothing remains cannot yield a quarantine
    // without a device.
    if (device.empty()) return std::unexpected(base::Error("device ID is required"));
    Target t;
    t.kind = rule.kind;
    t.target = device;
    t.operation = Operation{.plane = "device",
                            .action = "quarantine",
                            .set = {},
                            .elements = {},
                            .value = device,
                            .expires_at = std::nullopt};
    t.subject = world::NewSubject("device", device, device);
    return t;
  }
  return std::unexpected(base::Errorf("unsupported protection rule kind %q", rule.kind));
}

}  // namespace corvane::protection::detail
