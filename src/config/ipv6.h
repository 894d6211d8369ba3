// The IPv6 section: DHCPv6 prefix delegation and LAN prefix assignments.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// The enabled key is written even when false; the other three are left out when empty, so a
// default value encodes as just that flag.
struct DHCPv6PDConfig {
  bool enabled = false;
  // Zero counts as empty for the writer, so the output does not tell a length of 0 from one that
  // was not set.
  int64_t prefix_length = 0;
  std::string prefix_hint;
  std::vector<std::string> dns_servers;

  // Compares member by member, so a new field joins the comparison by itself but reaches JSON only
  // once it is added to JsonFields.
  bool operator==(const DHCPv6PDConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &DHCPv6PDConfig::enabled),
                      F("prefix_length", &DHCPv6PDConfig::prefix_length, json::kOmitEmpty),
                      F("prefix_hint", &DHCPv6PDConfig::prefix_hint, json::kOmitEmpty),
                      F("dns_servers", &DHCPv6PDConfig::dns_servers, json::kOmitEmpty)};
  }
};

struct IPv6LANPrefixConfig {
  std::string network_id;
  bool enabled = false;
  // Prefix 0 is dropped from the output like an unset one; anything reading the JSON has to take a
  // missing key as 0.
  int64_t prefix_id = 0;
  bool slaac = false;
  bool dhcpv6 = false;
  bool router_advertisements = false;

  bool operator==(const IPv6LANPrefixConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("network_id", &IPv6LANPrefixConfig::network_id),
                      F("enabled", &IPv6LANPrefixConfig::enabled),
                      F("prefix_id", &IPv6LANPrefixConfig::prefix_id, json::kOmitEmpty),
                      F("slaac", &IPv6LANPrefixConfig::slaac, json::kOmitEmpty),
                      F("dhcpv6", &IPv6LANPrefixConfig::dhcpv6, json::kOmitEmpty),
                      F("router_advertisements", &IPv6LANPrefixConfig::router_advertisements, json::kOmitEmpty)};
  }
};

// Three levels carry an enabled flag: the section, the delegation and each LAN entry. Nothing in
// these types ties them together, so code that acts on one has to look at the others itself.
struct IPv6Config {
  bool enabled = false;
  std::string mode;
  std::string wan_interface;
  DHCPv6PDConfig prefix_delegation;
  // Equality looks at order as well: the same entries in another sequence make two sections
  // unequal.
  std::vector<IPv6LANPrefixConfig> lan_prefixes;

  bool operator==(const IPv6Config&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &IPv6Config::enabled),
                      F("mode", &IPv6Config::mode, json::kOmitEmpty),
                      F("wan_interface", &IPv6Config::wan_interface, json::kOmitEmpty),
                      F("prefix_delegation", &IPv6Config::prefix_delegation, json::kOmitEmpty),
                      F("lan_prefixes", &IPv6Config::lan_prefixes, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
