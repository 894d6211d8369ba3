// The NAT section: outbound rules, port forwards, one-to-one NAT, NPTv6 and NAT64.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// Apart from enabled, which is written in both states, each key is left out when empty, so a rule
// that was never filled in stays short.
struct NAT64Config {
  bool enabled = false;
  std::string description;
  std::string interface;
  std::string prefix;
  std::string ipv4_address;
  std::string ipv4_pool;
  std::string tun_interface;
  // Three states: unset, false and true. Code reading it must handle the unset case first, since
  // testing the optional itself tells whether a value is present, not whether it is true.
  std::optional<bool> dns64;
  // Written only when true, so a missing key and false mean the same in the output.
  bool allow_private_wkp_targets = false;

  bool operator==(const NAT64Config&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &NAT64Config::enabled),
                      F("description", &NAT64Config::description, json::kOmitEmpty),
                      F("interface", &NAT64Config::interface, json::kOmitEmpty),
                      F("prefix", &NAT64Config::prefix, json::kOmitEmpty),
                      F("ipv4_address", &NAT64Config::ipv4_address, json::kOmitEmpty),
                      F("ipv4_pool", &NAT64Config::ipv4_pool, json::kOmitEmpty),
                      F("tun_interface", &NAT64Config::tun_interface, json::kOmitEmpty),
                      F("dns64", &NAT64Config::dns64, json::kOmitEmpty),
                      F("allow_private_wkp_targets", &NAT64Config::allow_private_wkp_targets, json::kOmitEmpty)};
  }
};

// The id, interface and both prefixes are written even when empty, so an incomplete rule shows its
// gaps as empty texts. Only the description and allow_inbound can be absent.
struct NPTv6Rule {
  std::string id;
  bool enabled = false;
  std::string description;
  std::string interface;
  std::string internal_prefix;
  std::string external_prefix;
  bool allow_inbound = false;

  bool operator==(const NPTv6Rule&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &NPTv6Rule::id),
                      F("enabled", &NPTv6Rule::enabled),
                      F("description", &NPTv6Rule::description, json::kOmitEmpty),
                      F("interface", &NPTv6Rule::interface),
                      F("internal_prefix", &NPTv6Rule::internal_prefix),
                      F("external_prefix", &NPTv6Rule::external_prefix),
                      F("allow_inbound", &NPTv6Rule::allow_inbound, json::kOmitEmpty)};
  }
};

// Interface and both addresses are written even when blank, whereas an empty family is dropped.
// Code that reads the family therefore has to give the empty text a meaning of its own.
struct OneToOneNATRule {
  std::string id;
  bool enabled = false;
  std::string description;
  std::string family;
  std::string interface;
  std::string external_address;
  std::string internal_address;
  // False leaves no key behind, so turning it off makes the output the same as for a rule that
  // never had it.
  bool reflection = false;

  bool operator==(const OneToOneNATRule&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &OneToOneNATRule::id),
                      F("enabled", &OneToOneNATRule::enabled),
                      F("description", &OneToOneNATRule::description, json::kOmitEmpty),
                      F("family", &OneToOneNATRule::family, json::kOmitEmpty),
                      F("interface", &OneToOneNATRule::interface),
                      F("external_address", &OneToOneNATRule::external_address),
                      F("internal_address", &OneToOneNATRule::internal_address),
                      F("reflection", &OneToOneNATRule::reflection, json::kOmitEmpty)};
  }
};

// Unlike the other rule types here it has no enabled flag, so presence in the list is all the type
// can say about whether a rule is meant to apply. Id, source, interface and mode are written even
// when empty; the remaining keys appear only when filled.
struct OutboundNATRule {
  std::string id;
  std::string description;
  std::string family;
  std::string source;
  std::string identity;
  std::string destination;
  std::string interface;
  std::string protocol;
  // Ports are held as texts in the order given, so neither the type nor its equality checks or
  // sorts them: {"80", "443"} and {"443", "80"} differ.
  std::vector<std::string> source_ports;
  std::vector<std::string> ports;
  std::string schedule;
  std::string mode;
  std::string to_address;

  bool operator==(const OutboundNATRule&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &OutboundNATRule::id),
                      F("description", &OutboundNATRule::description, json::kOmitEmpty),
                      F("family", &OutboundNATRule::family, json::kOmitEmpty),
                      F("source", &OutboundNATRule::source),
                      F("identity", &OutboundNATRule::identity, json::kOmitEmpty),
                      F("destination", &OutboundNATRule::destination, json::kOmitEmpty),
                      F("interface", &OutboundNATRule::interface),
                      F("protocol", &OutboundNATRule::protocol, json::kOmitEmpty),
                      F("source_ports", &OutboundNATRule::source_ports, json::kOmitEmpty),
                      F("ports", &OutboundNATRule::ports, json::kOmitEmpty),
                      F("schedule", &OutboundNATRule::schedule, json::kOmitEmpty),
                      F("mode", &OutboundNATRule::mode),
                      F("to_address", &OutboundNATRule::to_address, json::kOmitEmpty)};
  }
};

// The description is written even when empty, unlike in the other rules of this section. Only
// family, reflection and external_address can be missing from the output.
struct PortForwardRule {
  std::string id;
  bool enabled = false;
  std::string description;
  std::string family;
  std::string wan_interface;
  std::string protocol;
  // One text, not a list as in the outbound rules, and no number is parsed here: "80" and "080"
  // compare as different, and an empty text is written as such.
  std::string external_port;
  std::string internal_target;
  std::string internal_port;
  bool reflection = false;
  // Stands last, so its key follows reflection in the output. Moving it next to the other external
  // field would also mean moving its entry in JsonFields, and that changes the encoded text.
  std::string external_address;

  bool operator==(const PortForwardRule&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &PortForwardRule::id),
                      F("enabled", &PortForwardRule::enabled),
                      F("description", &PortForwardRule::description),
                      F("family", &PortForwardRule::family, json::kOmitEmpty),
                      F("wan_interface", &PortForwardRule::wan_interface),
                      F("protocol", &PortForwardRule::protocol),
                      F("external_port", &PortForwardRule::external_port),
                      F("internal_target", &PortForwardRule::internal_target),
                      F("internal_port", &PortForwardRule::internal_port),
                      F("reflection", &PortForwardRule::reflection, json::kOmitEmpty),
                      F("external_address", &PortForwardRule::external_address, json::kOmitEmpty)};
  }
};

// Empty lists leave no key, but nat64 is a nested object with an enabled key that is written even
// when false, so it still appears for a section with no rules.
struct NATConfig {
  // Rules keep the order in which they were stored, both when written and when compared, so
  // sorting a list for display should be done on a copy.
  std::vector<OutboundNATRule> outbound;
  std::vector<PortForwardRule> forwards;
  std::vector<OneToOneNATRule> one_to_one;
  std::vector<NPTv6Rule> nptv6;
  NAT64Config nat64;

  // Takes in all five parts, with lists compared element by element: swapping two otherwise equal
  // forwards is enough to make two sections unequal.
  bool operator==(const NATConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("outbound", &NATConfig::outbound, json::kOmitEmpty),
                      F("forwards", &NATConfig::forwards, json::kOmitEmpty),
                      F("one_to_one", &NATConfig::one_to_one, json::kOmitEmpty),
                      F("nptv6", &NATConfig::nptv6, json::kOmitEmpty),
                      F("nat64", &NATConfig::nat64, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
