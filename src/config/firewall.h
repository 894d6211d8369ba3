// The firewall section: aliases, profile policies, rule groups, schedules and rules.
// Plain values; the field lists give JSON keys in declaration order and write policies.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/json/fields.h"

namespace corvane::config {

// The country is written even when empty, while the URL and the path are left out when empty.
// Nothing in this type requires either of them to be set.
struct AddressAliasGeoTable {
  std::string country;
  std::string url;
  std::string path;

  // Compares member by member, so a new field joins the comparison by itself. The list in
  // JsonFields does not grow that way: a field missing from it would be compared but neither read
  // nor written.
  bool operator==(const AddressAliasGeoTable&) const = default;
  // The parameter D carries no information. It makes the body a template, which is instantiated
  // only where a codec asks for the field list, so including this header alone does not pay for
  // it.
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // Each entry pairs a JSON key with a member pointer, and an optional policy decides when the
    // key is written. The tuple's type is deduced from the entries, so adding a field takes just
    // one more entry.
    return std::tuple{F("country", &AddressAliasGeoTable::country),
                      F("url", &AddressAliasGeoTable::url, json::kOmitEmpty),
                      F("path", &AddressAliasGeoTable::path, json::kOmitEmpty)};
  }
};

// Both keys may be left out, so a table with neither value set is written as an empty object.
struct AddressAliasURLTable {
  std::string url;
  std::string path;

  bool operator==(const AddressAliasURLTable&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("url", &AddressAliasURLTable::url, json::kOmitEmpty),
                      F("path", &AddressAliasURLTable::path, json::kOmitEmpty)};
  }
};

// Holds the sources of an alias together with what resolving them produced. Equality covers both:
// two aliases with the same sources but a different last_resolved_at compare unequal, so code
// looking for a change in the sources must compare those fields itself.
struct AddressAlias {
  std::string id;
  std::string description;
  std::vector<std::string> values;
  std::vector<std::string> fqdns;
  std::vector<std::string> device_macs;
  std::vector<std::string> device_ids;
  std::vector<AddressAliasURLTable> url_tables;
  std::vector<AddressAliasGeoTable> geo_tables;
  // Kept as text, like the two last_ times below; this type neither parses nor checks them.
  std::string refresh_interval;
  std::vector<std::string> resolved_values;
  // The initialiser matters because a plain integer would otherwise start out indeterminate. Zero
  // is left out of the JSON, so an explicit 0 and an absent key mean the same after a round trip.
  int64_t resolved_ttl_seconds = 0;
  std::string resolve_status;
  std::string resolve_error;
  std::string last_resolved_at;
  std::string last_resolve_attempt_at;

  bool operator==(const AddressAlias&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // The id has no omit policy, so its key appears even when the string is empty. Every other key
    // of an alias disappears when its field is empty or zero.
    return std::tuple{F("id", &AddressAlias::id),
                      F("description", &AddressAlias::description, json::kOmitEmpty),
                      F("values", &AddressAlias::values, json::kOmitEmpty),
                      F("fqdns", &AddressAlias::fqdns, json::kOmitEmpty),
                      F("device_macs", &AddressAlias::device_macs, json::kOmitEmpty),
                      F("device_ids", &AddressAlias::device_ids, json::kOmitEmpty),
                      F("url_tables", &AddressAlias::url_tables, json::kOmitEmpty),
                      F("geo_tables", &AddressAlias::geo_tables, json::kOmitEmpty),
                      F("refresh_interval", &AddressAlias::refresh_interval, json::kOmitEmpty),
                      F("resolved_values", &AddressAlias::resolved_values, json::kOmitEmpty),
                      F("resolved_ttl_seconds", &AddressAlias::resolved_ttl_seconds, json::kOmitEmpty),
                      F("resolve_status", &AddressAlias::resolve_status, json::kOmitEmpty),
                      F("resolve_error", &AddressAlias::resolve_error, json::kOmitEmpty),
                      F("last_resolved_at", &AddressAlias::last_resolved_at, json::kOmitEmpty),
                      F("last_resolve_attempt_at", &AddressAlias::last_resolve_attempt_at, json::kOmitEmpty)};
  }
};

// Ports are strings, and this type puts no condition on their form, number or order.
struct PortAlias {
  std::string id;
  std::string description;
  std::vector<std::string> ports;

  bool operator==(const PortAlias&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &PortAlias::id),
                      F("description", &PortAlias::description, json::kOmitEmpty),
                      F("ports", &PortAlias::ports, json::kOmitEmpty)};
  }
};

// Address and port aliases are separate lists, so the same id may appear in both; uniqueness
// within a list is not enforced here either.
struct FirewallAliases {
  std::vector<AddressAlias> addresses;
  std::vector<PortAlias> ports;

  bool operator==(const FirewallAliases&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("addresses", &FirewallAliases::addresses, json::kOmitEmpty),
                      F("ports", &FirewallAliases::ports, json::kOmitEmpty)};
  }
};

// The inherits field is plain text: no lookup or merging happens in this type. An access word that
// is not set stays empty and its key is left out, so a reader of the JSON cannot tell an empty
// word from an absent one.
struct FirewallProfilePolicy {
  std::string id;
  std::string description;
  std::string inherits;
  std::string router_access;
  std::string inter_network;
  std::string wan_access;

  bool operator==(const FirewallProfilePolicy&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &FirewallProfilePolicy::id),
                      F("description", &FirewallProfilePolicy::description, json::kOmitEmpty),
                      F("inherits", &FirewallProfilePolicy::inherits, json::kOmitEmpty),
                      F("router_access", &FirewallProfilePolicy::router_access, json::kOmitEmpty),
                      F("inter_network", &FirewallProfilePolicy::inter_network, json::kOmitEmpty),
                      F("wan_access", &FirewallProfilePolicy::wan_access, json::kOmitEmpty)};
  }
};

// Nine keys are written whatever they hold; interfaces, ports, schedule, group and log appear only
// when set. A default rule therefore still writes its empty action and "enabled":false, but no
// ports key.
struct FirewallRule {
  std::string id;
  // A rule that does not say otherwise is off. The key is written even when false, so the state of
  // a rule is explicit in the JSON.
  bool enabled = false;
  std::string description;
  std::string direction;
  // Independent of the interfaces list below: neither is filled from the other here, so code that
  // reads a rule has to consider both.
  std::string interface;
  std::vector<std::string> interfaces;
  std::string protocol;
  std::string source;
  std::string destination;
  std::vector<std::string> ports;
  // The schedule and the group are plain strings. Nothing in this type checks that a matching
  // entry exists in FirewallConfig.
  std::string schedule;
  std::string group;
  std::string action;
  // Unlike enabled, a false value here is omitted from the JSON, so an absent key means no
  // logging.
  bool log = false;

  bool operator==(const FirewallRule&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // The order of the entries is the order of the keys in the output, so moving one changes the
    // written text even when the values are the same.
    return std::tuple{F("id", &FirewallRule::id),
                      F("enabled", &FirewallRule::enabled),
                      F("description", &FirewallRule::description),
                      F("direction", &FirewallRule::direction),
                      F("interface", &FirewallRule::interface),
                      F("interfaces", &FirewallRule::interfaces, json::kOmitEmpty),
                      F("protocol", &FirewallRule::protocol),
                      F("source", &FirewallRule::source),
                      F("destination", &FirewallRule::destination),
                      F("ports", &FirewallRule::ports, json::kOmitEmpty),
                      F("schedule", &FirewallRule::schedule, json::kOmitEmpty),
                      F("group", &FirewallRule::group, json::kOmitEmpty),
                      F("action", &FirewallRule::action),
                      F("log", &FirewallRule::log, json::kOmitEmpty)};
  }
};

// An empty description is omitted here, whereas FirewallRule writes it as an empty string.
struct FirewallRuleGroup {
  std::string id;
  bool enabled = false;
  std::string description;

  bool operator==(const FirewallRuleGroup&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &FirewallRuleGroup::id),
                      F("enabled", &FirewallRuleGroup::enabled),
                      F("description", &FirewallRuleGroup::description, json::kOmitEmpty)};
  }
};

// All three keys are optional. Start and end are plain text, and the type does not require that
// one comes before the other or that both are set.
struct FirewallScheduleWindow {
  std::vector<std::string> days;
  std::string start;
  std::string end;

  bool operator==(const FirewallScheduleWindow&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("days", &FirewallScheduleWindow::days, json::kOmitEmpty),
                      F("start", &FirewallScheduleWindow::start, json::kOmitEmpty),
                      F("end", &FirewallScheduleWindow::end, json::kOmitEmpty)};
  }
};

// A schedule without windows is valid as a value: with only the id "s" set it is written as
// {"id":"s"}.
struct FirewallSchedule {
  std::string id;
  std::string description;
  std::vector<FirewallScheduleWindow> windows;

  bool operator==(const FirewallSchedule&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("id", &FirewallSchedule::id),
                      F("description", &FirewallSchedule::description, json::kOmitEmpty),
                      F("windows", &FirewallSchedule::windows, json::kOmitEmpty)};
  }
};

// Root of the section, owning all its records by value, so a copy is deep and independent. The
// order of each list is kept and counts in the comparison: the same rules in another order make an
// unequal configuration.
struct FirewallConfig {
  std::string default_wan_in;
  std::string default_lan_out;
  FirewallAliases aliases;
  std::vector<FirewallProfilePolicy> profile_policies;
  std::vector<FirewallRuleGroup> groups;
  std::vector<FirewallSchedule> schedules;
  std::vector<FirewallRule> rules;

  bool operator==(const FirewallConfig&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    // The two default actions have no omit policy, so an unset one shows up as an empty string
    // instead of a missing key. The lists below them are left out when empty.
    return std::tuple{F("default_wan_in", &FirewallConfig::default_wan_in),
                      F("default_lan_out", &FirewallConfig::default_lan_out),
                      F("aliases", &FirewallConfig::aliases, json::kOmitEmpty),
                      F("profile_policies", &FirewallConfig::profile_policies, json::kOmitEmpty),
                      F("groups", &FirewallConfig::groups, json::kOmitEmpty),
                      F("schedules", &FirewallConfig::schedules, json::kOmitEmpty),
                      F("rules", &FirewallConfig::rules, json::kOmitEmpty)};
  }
};

}  // namespace corvane::config
