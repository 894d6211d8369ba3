// The DNS section: local names, records, zones, policies, privacy, the shield, dynamic DNS and
// mDNS. Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/text_list.h"

namespace corvane::config {

// One device's DNS policy together with the outcome of resolving it. The members from resolved_ips
// down sit in the same record as the settings, so they count in equality and are part of the
// encoded document: two policies with equal settings but a different last_resolved_at compare
// unequal. Code that wants to know whether the settings alone changed has to compare those members
// itself.
struct DNSDevicePolicy {
  std::string id;
  // Starts off, so a policy built in code must be switched on. The field list gives it no omit
  // policy, which keeps a disabled entry explicit in the document.
  bool enabled = false;
  std::string device_id;
  std::string network_id;
  std::string mode;
  std::vector<std::string> servers;
  std::string description;
  std::vector<std::string> resolved_ips;
  std::vector<std::string> resolved_macs;
  std::string resolve_status;
  std::string resolve_error;
  // Times are kept as text, so equality goes by spelling: the same instant written in two time
  // zones counts as different.
  std::string last_resolved_at;
  std::string last_resolve_attempt_at;

  // The defaulted comparison picks up a new member by itself; the field list below does not and
  // must be extended by hand. A member left out there would still affect equality but would be
  // missing from the JSON.
  bool operator==(const DNSDevicePolicy&) const = default;
  // D is not meant to be passed. It makes the function a template, so the field tuple is
  // instantiated only in units that use it.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Each key is tied to its member only by the pointer beside it. Many members share the type
    // std::string, so a key paired with the wrong one still compiles.
    return std::tuple{
        F("id", &DNSDevicePolicy::id),
        F("enabled", &DNSDevicePolicy::enabled),
        F("device_id", &DNSDevicePolicy::device_id),
        F("network_id", &DNSDevicePolicy::network_id),
        F("mode", &DNSDevicePolicy::mode, json::kOmitEmpty),
        F("servers", &DNSDevicePolicy::servers, json::kOmitEmpty),
        F("description", &DNSDevicePolicy::description, json::kOmitEmpty),
        F("resolved_ips", &DNSDevicePolicy::resolved_ips, json::kOmitEmpty),
        F("resolved_macs", &DNSDevicePolicy::resolved_macs, json::kOmitEmpty),
        F("resolve_status", &DNSDevicePolicy::resolve_status, json::kOmitEmpty),
        F("resolve_error", &DNSDevicePolicy::resolve_error, json::kOmitEmpty),
        F("last_resolved_at", &DNSDevicePolicy::last_resolved_at, json::kOmitEmpty),
        F("last_resolve_attempt_at", &DNSDevicePolicy::last_resolve_attempt_at, json::kOmitEmpty)};
  }
};

// Maps one hostname to one address; a host with two addresses takes two entries. No key here has
// an omit policy, so an empty value stays visible in the document.
struct DNSHost {
  std::string id;
  std::string hostname;
  std::string address;

  bool operator==(const DNSHost&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &DNSHost::id), F("hostname", &DNSHost::hostname),
                      F("address", &DNSHost::address)};
  }
};

// Must stay an aggregate with its members in this order: Default() fills it with designated
// initialisers, which stop compiling if a constructor is declared or the members are reordered
// against them.
struct DNSPrivacyConfig {
  std::string provider;
  std::string transport;
  bool leak_protection = false;

  bool operator==(const DNSPrivacyConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("provider", &DNSPrivacyConfig::provider, json::kOmitEmpty),
                      F("transport", &DNSPrivacyConfig::transport, json::kOmitEmpty),
                      F("leak_protection", &DNSPrivacyConfig::leak_protection, json::kOmitEmpty)};
  }
};

// One shape serves the different record types. In DNS, an SRV record uses priority, weight and
// port, an MX record only a preference, and an address record none of them. The struct does not
// tie these numbers to the type, so code that handles a record has to look at the type first.
struct DNSRecord {
  std::string id;
  bool enabled = false;
  std::string type;
  std::string name;
  // A list, so one record can hold several values under the same name. Equality depends on their
  // order.
  std::vector<std::string> values;
  // Zero is both the initial value and the one kOmitEmpty drops, so the encoded document does not
  // tell a priority set to 0 from one never set. The same holds for weight and port.
  int64_t priority = 0;
  int64_t weight = 0;
  int64_t port = 0;

  bool operator==(const DNSRecord&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &DNSRecord::id),
                      F("enabled", &DNSRecord::enabled),
                      F("type", &DNSRecord::type),
                      F("name", &DNSRecord::name),
                      F("values", &DNSRecord::values, json::kOmitEmpty),
                      F("priority", &DNSRecord::priority, json::kOmitEmpty),
                      F("weight", &DNSRecord::weight, json::kOmitEmpty),
                      F("port", &DNSRecord::port, json::kOmitEmpty)};
  }
};

// Holds domain lists kept directly in the configuration, apart from the shield's
// managed_blocked_domains. These are plain vectors, which the vector form of detail::DomainList
// can edit entry by entry.
struct DNSSecurityConfig {
  bool enabled = false;
  std::string sinkhole_address;
  std::vector<std::string> blocked_domains;
  std::vector<std::string> allowed_domains;

  bool operator==(const DNSSecurityConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &DNSSecurityConfig::enabled),
                      F("sinkhole_address", &DNSSecurityConfig::sinkhole_address, json::kOmitEmpty),
                      F("blocked_domains", &DNSSecurityConfig::blocked_domains, json::kOmitEmpty),
                      F("allowed_domains", &DNSSecurityConfig::allowed_domains, json::kOmitEmpty)};
  }
};

// Both url and path may be left empty and are then dropped from the JSON; the struct itself does
// not demand one of them.
struct DNSBlocklistFeed {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string url;
  std::string path;

  bool operator==(const DNSBlocklistFeed&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &DNSBlocklistFeed::id),
                      F("name", &DNSBlocklistFeed::name, json::kOmitEmpty),
                      F("enabled", &DNSBlocklistFeed::enabled),
                      F("url", &DNSBlocklistFeed::url, json::kOmitEmpty),
                      F("path", &DNSBlocklistFeed::path, json::kOmitEmpty)};
  }
};

// The state of one blocklist feed, linked to it by feed_id. The link is a plain string, so
// removing or renaming a feed does not touch its status; code that edits one list has to take care
// of the other.
struct DNSBlocklistFeedStatus {
  std::string feed_id;
  std::string source;
  std::string status;
  std::string error;
  // Written even when 0, so an empty feed shows its count instead of lacking the key.
  int64_t domains = 0;
  std::string updated_at;

  bool operator==(const DNSBlocklistFeedStatus&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("feed_id", &DNSBlocklistFeedStatus::feed_id),
                      F("source", &DNSBlocklistFeedStatus::source, json::kOmitEmpty),
                      F("status", &DNSBlocklistFeedStatus::status),
                      F("error", &DNSBlocklistFeedStatus::error, json::kOmitEmpty),
                      F("domains", &DNSBlocklistFeedStatus::domains),
                      F("updated_at", &DNSBlocklistFeedStatus::updated_at, json::kOmitEmpty)};
  }
};

// Mixes switches and feeds with what came of them: the managed domains and the feed statuses. All
// of it counts in equality, so a refresh that changes only a status makes the whole Config compare
// unequal to its earlier copy.
struct DNSShieldConfig {
  bool enabled = false;
  bool block_ads = false;
  bool block_telemetry = false;
  bool auto_refresh = false;
  // Duration text, not a number. An empty string is dropped from the JSON, so it has to be read as
  // "not set".
  std::string refresh_interval;
  std::vector<DNSBlocklistFeed> feeds;
  // A shared list, not a vector: detail::DomainList leaves it shared if nothing needs changing. To
  // change entries, build a new list with TextList::Builder and assign it, as that function does.
  base::TextList managed_blocked_domains;
  std::vector<DNSBlocklistFeedStatus> feed_statuses;

  bool operator==(const DNSShieldConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{
        F("enabled", &DNSShieldConfig::enabled),
        F("block_ads", &DNSShieldConfig::block_ads, json::kOmitEmpty),
        F("block_telemetry", &DNSShieldConfig::block_telemetry, json::kOmitEmpty),
        F("auto_refresh", &DNSShieldConfig::auto_refresh, json::kOmitEmpty),
        F("refresh_interval", &DNSShieldConfig::refresh_interval, json::kOmitEmpty),
        F("feeds", &DNSShieldConfig::feeds, json::kOmitEmpty),
        F("managed_blocked_domains", &DNSShieldConfig::managed_blocked_domains, json::kOmitEmpty),
        F("feed_statuses", &DNSShieldConfig::feed_statuses, json::kOmitEmpty)};
  }
};

// A zone has its own upstream_servers beside the general ones in DNSConfig. An empty list is
// omitted, while domain and mode are written even when empty.
struct DNSZone {
  std::string id;
  bool enabled = false;
  std::string domain;
  std::string mode;
  std::vector<std::string> upstream_servers;

  bool operator==(const DNSZone&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &DNSZone::id), F("enabled", &DNSZone::enabled),
                      F("domain", &DNSZone::domain), F("mode", &DNSZone::mode),
                      F("upstream_servers", &DNSZone::upstream_servers, json::kOmitEmpty)};
  }
};

// One dynamic DNS account. The record has room for a username with password as well as for a token
// and zone_id; unused ones stay empty and are left out of the JSON. Those that are set are written
// as ordinary fields, so encoded text of the document contains them.
struct DynamicDNSProvider {
  std::string id;
  bool enabled = false;
  std::string name;
  std::string provider;
  std::string hostname;
  std::string interface;
  std::string username;
  std::string password;
  std::string token;
  std::string zone_id;
  std::string interval;

  bool operator==(const DynamicDNSProvider&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &DynamicDNSProvider::id),
                      F("enabled", &DynamicDNSProvider::enabled),
                      F("name", &DynamicDNSProvider::name, json::kOmitEmpty),
                      F("provider", &DynamicDNSProvider::provider),
                      F("hostname", &DynamicDNSProvider::hostname),
                      F("interface", &DynamicDNSProvider::interface, json::kOmitEmpty),
                      F("username", &DynamicDNSProvider::username, json::kOmitEmpty),
                      F("password", &DynamicDNSProvider::password, json::kOmitEmpty),
                      F("token", &DynamicDNSProvider::token, json::kOmitEmpty),
                      F("zone_id", &DynamicDNSProvider::zone_id, json::kOmitEmpty),
                      F("interval", &DynamicDNSProvider::interval, json::kOmitEmpty)};
  }
};

// The last known state for one provider, matched by provider_id. It is kept outside
// DynamicDNSProvider, so a status can be replaced without touching the account's settings.
struct DynamicDNSStatus {
  std::string provider_id;
  std::string status;
  std::string address;
  std::string checked_at;
  std::string updated_at;
  std::string error;

  bool operator==(const DynamicDNSStatus&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("provider_id", &DynamicDNSStatus::provider_id),
                      F("status", &DynamicDNSStatus::status),
                      F("address", &DynamicDNSStatus::address, json::kOmitEmpty),
                      F("checked_at", &DynamicDNSStatus::checked_at, json::kOmitEmpty),
                      F("updated_at", &DynamicDNSStatus::updated_at, json::kOmitEmpty),
                      F("error", &DynamicDNSStatus::error, json::kOmitEmpty)};
  }
};

// The two lists are matched by id, not by position: statuses may be shorter than providers or in
// another order.
struct DynamicDNSConfig {
  bool enabled = false;
  std::vector<DynamicDNSProvider> providers;
  std::vector<DynamicDNSStatus> statuses;

  bool operator==(const DynamicDNSConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &DynamicDNSConfig::enabled),
                      F("providers", &DynamicDNSConfig::providers, json::kOmitEmpty),
                      F("statuses", &DynamicDNSConfig::statuses, json::kOmitEmpty)};
  }
};

// The reflector has its own switch beside enabled, and the struct allows it to be set while
// enabled is false. Interfaces compare in order, so "lan", "guest" differs from "guest", "lan".
struct MDNSConfig {
  bool enabled = false;
  bool reflector = false;
  std::vector<std::string> interfaces;

  bool operator==(const MDNSConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("enabled", &MDNSConfig::enabled),
                      F("reflector", &MDNSConfig::reflector, json::kOmitEmpty),
                      F("interfaces", &MDNSConfig::interfaces, json::kOmitEmpty)};
  }
};

// Gathers the records above, which must be defined first because the members hold them by value.
// The nested records have no omit policy, unlike the domain and the lists. An untouched DNSConfig
// therefore still encodes security, privacy, shield, dynamic and mdns; privacy is an empty object,
// and the other four hold just enabled as false.
struct DNSConfig {
  std::string domain;
  std::vector<std::string> upstream_servers;
  std::vector<DNSHost> hosts;
  std::vector<DNSRecord> records;
  std::vector<DNSZone> zones;
  std::vector<DNSDevicePolicy> device_policies;
  DNSSecurityConfig security;
  DNSPrivacyConfig privacy;
  DNSShieldConfig shield;
  DynamicDNSConfig dynamic;
  MDNSConfig mdns;

  bool operator==(const DNSConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("domain", &DNSConfig::domain, json::kOmitEmpty),
                      F("upstream_servers", &DNSConfig::upstream_servers, json::kOmitEmpty),
                      F("hosts", &DNSConfig::hosts, json::kOmitEmpty),
                      F("records", &DNSConfig::records, json::kOmitEmpty),
                      F("zones", &DNSConfig::zones, json::kOmitEmpty),
                      F("device_policies", &DNSConfig::device_policies, json::kOmitEmpty),
                      F("security", &DNSConfig::security),
                      F("privacy", &DNSConfig::privacy),
                      F("shield", &DNSConfig::shield),
                      F("dynamic", &DNSConfig::dynamic),
                      F("mdns", &DNSConfig::mdns)};
  }
};

// Has no field list, unlike the other records here, and none of them contains it, so it is a value
// for use in code and not part of the DNS section's JSON. The TLS name is kept apart from the
// address, so the two can differ.
struct DNSTLSUpstream {
  std::string address;
  // Zero until set; whoever fills the record has to supply the port.
  int64_t port = 0;
  std::string tls_server_name;

  bool operator==(const DNSTLSUpstream&) const = default;
};

}  // namespace corvane::config
