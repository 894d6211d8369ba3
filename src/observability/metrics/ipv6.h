// Report records of IPv6 and DHCPv6 prefix delegation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::metrics {

// The prefix-delegation client as it runs. `process_status` is "disabled", "unavailable",
// "ok", "warning" or "degraded".
struct IPv6PDRuntime {
  // Starts out empty and is written even then, so a client that is switched off has to be given
  // "disabled" explicitly.
  std::string process_status;
  // Zero means no process and drops the key; whether the client runs should be read from
  // `running`, which is written in both states.
  int64_t pid = 0;
  bool running = false;
  // Only meaningful beside `running`: "running":true with "managed":false describes a client
  // process that exists but was not started as the daemon's own.
  bool managed = false;  // the running process is the daemon's own
  std::string message;
  // Says whether there is any hook data at all. It is written even when false, while the hook
  // values below drop out when empty, so this is the key to test first.
  bool hook_present = false;
  // Optional, because base::Time has a zero value that would be written as a date in year 1; an
  // empty optional says plainly that no time is known.
  std::optional<base::Time> hook_updated_at;
  std::string hook_reason;
  std::string hook_interface;
  // Current and old prefixes stay in separate lists, so a change of delegation can be seen from
  // one report. Element order counts when two records are compared.
  std::vector<std::string> delegated_prefixes;
  std::vector<std::string> old_delegated_prefixes;
  std::vector<std::string> dns_servers;
  std::vector<std::string> search_domains;
  std::vector<std::string> warnings;

  bool operator==(const IPv6PDRuntime&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = IPv6PDRuntime;
    return std::tuple{F("process_status", &M::process_status),
                      F("pid", &M::pid, kOmitEmpty),
                      F("running", &M::running),
                      F("managed", &M::managed),
                      F("message", &M::message, kOmitEmpty),
                      F("hook_present", &M::hook_present),
                      F("hook_updated_at", &M::hook_updated_at, kOmitEmpty),
                      F("hook_reason", &M::hook_reason, kOmitEmpty),
                      F("hook_interface", &M::hook_interface, kOmitEmpty),
                      F("delegated_prefixes", &M::delegated_prefixes, kOmitEmpty),
                      F("old_delegated_prefixes", &M::old_delegated_prefixes, kOmitEmpty),
                      F("dns_servers", &M::dns_servers, kOmitEmpty),
                      F("search_domains", &M::search_domains, kOmitEmpty),
                      F("warnings", &M::warnings, kOmitEmpty)};
  }
};

// One enabled LAN prefix assignment.
struct IPv6LANMetric {
  std::string network_id;
  std::string interface;
  // Zero is a valid subnet id, so the key carries no kOmitEmpty. With 2001:db8:0:100::/56
  // delegated and /64 networks, id 0 is 2001:db8:0:100::/64 and id 3 is 2001:db8:0:103::/64.
  int64_t prefix_id = 0;  // subnet id within the delegated prefix
  std::string status;
  // What was seen on the interface, unlike the prefix id, which is assigned. It is a value of its
  // own, and nothing here derives it from `addresses`.
  bool observed_global_ipv6 = false;
  bool router_advertisements = false;
  bool slaac = false;
  bool dhcpv6 = false;
  std::vector<std::string> addresses;
  std::vector<std::string> reasons;

  bool operator==(const IPv6LANMetric&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = IPv6LANMetric;
    return std::tuple{F("network_id", &M::network_id),
                      F("interface", &M::interface),
                      F("prefix_id", &M::prefix_id),
                      F("status", &M::status),
                      F("observed_global_ipv6", &M::observed_global_ipv6),
                      F("router_advertisements", &M::router_advertisements),
                      F("slaac", &M::slaac),
                      F("dhcpv6", &M::dhcpv6),
                      F("addresses", &M::addresses, kOmitEmpty),
                      F("reasons", &M::reasons, kOmitEmpty)};
  }
};

// `status` is "ok", "warning" or "degraded", and empty when IPv6 is disabled.
struct IPv6Metrics {
  // When this is false, `status` stays empty but is still written, giving "enabled":false and
  // "status":"", while an empty mode drops its key. Readers should test this flag before
  // interpreting the status.
  bool enabled = false;
  std::string mode;
  std::string status;
  std::string wan_interface;
  // Unlike the prefix_id of a LAN, zero here counts as no value and drops the key.
  int64_t prefix_length = 0;
  int64_t configured_prefixes = 0;
  int64_t enabled_prefixes = 0;
  int64_t observed_prefixes = 0;
  int64_t missing_prefixes = 0;
  // A count here, but a flag under the same key in each `lan` entry. The key dns_servers differs
  // likewise: a number at this level and a list of addresses inside `runtime`. Code that reads the
  // JSON must go by the enclosing object.
  int64_t router_advertisements = 0;
  int64_t dns_servers = 0;
  // Held by value and written unconditionally. Left at its defaults it becomes
  // {"process_status":"","running":false,"managed":false,"hook_present":false}.
  IPv6PDRuntime runtime;
  // Omitted when empty, in contrast to the top-level lists of the report, which are written as [].
  // A reader has to accept a missing key here.
  std::vector<IPv6LANMetric> lan;
  std::vector<std::string> reasons;

  bool operator==(const IPv6Metrics&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using M = IPv6Metrics;
    return std::tuple{F("enabled", &M::enabled),
                      F("mode", &M::mode, kOmitEmpty),
                      F("status", &M::status),
                      F("wan_interface", &M::wan_interface, kOmitEmpty),
                      F("prefix_length", &M::prefix_length, kOmitEmpty),
                      F("configured_prefixes", &M::configured_prefixes),
                      F("enabled_prefixes", &M::enabled_prefixes),
                      F("observed_prefixes", &M::observed_prefixes),
                      F("missing_prefixes", &M::missing_prefixes),
                      F("router_advertisements", &M::router_advertisements),
                      F("dns_servers", &M::dns_servers),
                      F("runtime", &M::runtime),
                      F("lan", &M::lan, kOmitEmpty),
                      F("reasons", &M::reasons, kOmitEmpty)};
  }
};

}  // namespace corvane::metrics
