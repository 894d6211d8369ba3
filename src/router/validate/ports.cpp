/*
 * Turns port and port range texts into checked numbers, and decides from a configuration whether
 * the DHCP/DNS service would listen on a network. A range is cut at its first dash and both halves
 * go through the single-port parser, so the selector checks inherit its limits and error texts.
 * NormalizePortSpec stands apart: it reshapes text and refuses nothing.
 */
#include "router/validate/ports.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"
#include "router/validate/detail/checks.h"

namespace corvane::validate {
namespace {

bool AnyDNSService(const config::DNSConfig& dns) {
  auto enabled = [](const auto& entry) { return entry.enabled; };
  // Records and zones count only through an enabled entry, while one host or upstream server is
  // enough by being listed.
  return !dns.domain.empty() || !dns.upstream_servers.empty() || !dns.hosts.empty() ||
         std::any_of(dns.records.begin(), dns.records.end(), enabled) ||
         std::any_of(dns.zones.begin(), dns.zones.end(), enabled) || dns.security.enabled ||
         dns.shield.enabled;
}

}  // namespace

std::expected<int, base::Error> ParsePort(std::string_view text) {
  if (text.empty()) return detail::Fail("port is required");
  auto number = base::ParseInt(text);
  // Tested before the cast below, so the narrowed value is known to fit an int.
  if (!number.has_value() || *number < 1 || *number > 65535) {
    return detail::Fail("port must be between 1 and 65535");
  }
  return static_cast<int>(*number);
}

std::expected<PortRange, base::Error> ParsePortSpec(std::string_view text) {
  if (text.empty()) return detail::Fail("is required");
  size_t dash = text.find('-');
  // Without a dash `dash` is npos and substr takes the whole text, so a single port and a range
  // start share this call.
  auto start = ParsePort(text.substr(0, dash));
  if (!start.has_value()) return std::unexpected(start.error());
  if (dash == std::string_view::npos) return PortRange{*start, *start};
  auto end = ParsePort(text.substr(dash + 1));
  if (!end.has_value()) return std::unexpected(end.error());
  if (*end < *start) return detail::Fail("range start must be lower than or equal to range end");
  return PortRange{*start, *end};
}

base::Status ValidatePortSelector(std::string_view text, const IdSet& port_alias_ids) {
  // Looked up before parsing, so an alias whose id reads like a bad range still passes.
  if (port_alias_ids.contains(text)) return {};
  return ValidatePortSelector(text);
}

base::Status ValidatePortSelector(std::string_view text) {
  auto range = ParsePortSpec(text);
  if (!range.has_value()) return std::unexpected(range.error());
  return {};
}

std::string NormalizePortSpec(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  size_t dash = trimmed.find('-');
  if (dash == std::string_view::npos) return std::string(trimmed);
  std::string out(base::TrimSpace(trimmed.substr(0, dash)));
  // Later dashes stay inside the second part, and blanks around them are kept.
  out.append(1, '-').append(base::TrimSpace(trimmed.substr(dash + 1)));
  return out;
}

bool DHCPDNSServiceWouldBind(const config::Config& normalized,
                             const config::NetworkConfig& network) {
  const config::InterfaceConfig& itf = network.interface;
  if (itf.role != "lan" && itf.role != "opt") return false;
  if (itf.name.empty() || itf.address.empty()) return false;
  return network.dhcp.enabled || AnyDNSService(normalized.dns);
}

}  // namespace corvane::validate
