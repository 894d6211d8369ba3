// The intrusion gate: whether the router may block the peer of one intrusion alert on its
// own, which single host and for how long. A fixed table of eight block rules decides;
// the configuration only switches the gate on, sets the severity threshold and enables
// rule sources and custom rules. Pure, never fails. The protection loop acts on its
// "block" decisions; the observability report and the event stream only show them.
//
//   IntrusionGate gate(runtime.router_addresses, runtime.gateway_addresses, cfg);  // once
//   for (const intrusion::Alert& a : alerts) decisions.push_back(gate.Evaluate(now, a));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/netaddr/ip.h"
#include "base/time.h"

namespace corvane::config {
struct Config;
struct IntrusionConfig;
}  // namespace corvane::config
namespace corvane::intrusion {
struct Alert;
}  // namespace corvane::intrusion

namespace corvane::service {

inline constexpr std::string_view kIntrusionGateBlock = "block";
inline constexpr std::string_view kIntrusionGateNone = "none";

// The gate's verdict on one alert. Source, category, direction and confidence are filled
// in every decision; target role, target, expiry and lifetime only on "block".
struct IntrusionGateDecision {
  std::string action = std::string(kIntrusionGateNone);  // "block" or "none"
  // "custom", "sslbl-ja3", "sslbl-tls-cert", "et-open" or "unknown"
  std::string source;
  // "phishing", "malware", "scan", "remote_access", "exploit", "policy" or "unknown"
  std::string category;
  // "wan_to_router", "wan_to_lan", "lan_to_wan", "internal", "external" or "unknown"
  std::string direction;
  std::string target_role;                // "destination", "source" or "external_peer"
  std::optional<netaddr::Prefix> target;  // a host prefix (/32 or /128), no zone
  std::string reason;
  double confidence = 0;
  std::optional<base::Time> expires_at;  // now + ttl, UTC
  std::chrono::nanoseconds ttl{0};

  bool operator==(const IntrusionGateDecision&) const = default;
};

// One row of the gate table.
struct IntrusionGateRule {
  std::string_view source;  // compared exactly
  std::vector<std::string_view> categories;
  std::vector<std::string_view> directions;
  int64_t max_severity = 0;  // 0 or less counts as 4
  std::string_view action;   // only "block" rows can match
  std::string_view target_role;
  std::chrono::nanoseconds ttl{0};
  std::string_view reason;
};

// The eight rows in their order; the first that matches decides.
[[nodiscard]] std::span<const IntrusionGateRule> IntrusionGateRules();

// An address usable by the gate: none for an invalid, unspecified or multicast address;
// an IPv4-mapped IPv6 address as its IPv4 address; any other unchanged (zone kept).
[[nodiscard]] std::optional<netaddr::Addr> NormalizedRuntimeAddr(const netaddr::Addr& addr);
// One alert address text (trimmed, no prefix length) through NormalizedRuntimeAddr.
[[nodiscard]] std::optional<netaddr::Addr> ParseAlertAddress(std::string_view text);

// Which addresses count as the router's own network. Internal: the configured non-WAN
// networks and the enabled WireGuard interfaces' prefixes; private, link-local and
// carrier-grade ranges are outside unless one of those covers them. Router and gateway
// addresses are compared without their zone.
class IntrusionAddressClassifier {
 public:
  IntrusionAddressClassifier() = default;
  // `normal` is a normalised configuration; the lists are the host's (the service's
  // IntrusionProtectionRuntime), possibly empty.
  IntrusionAddressClassifier(std::span<const netaddr::Addr> router_addresses,
                             std::span<const netaddr::Addr> gateway_addresses,
                             const config::Config& normal);

  // An internal prefix of the address's family holds it.
  [[nodiscard]] bool IsInternal(const netaddr::Addr& addr) const;
  [[nodiscard]] bool IsRouterAddress(const netaddr::Addr& addr) const;
  [[nodiscard]] bool IsGateway(const netaddr::Addr& addr) const;
  // What the gate never blocks: an unusable, internal, router or gateway address.
  [[nodiscard]] bool Refuses(const netaddr::Addr& addr) const;
  // Refuses for a host prefix; a wider prefix is refused when it overlaps an internal
  // prefix or holds a router or gateway address.
  [[nodiscard]] bool Refuses(const netaddr::Prefix& prefix) const;

 private:
  std::vector<netaddr::Prefix> internal_;
  std::unordered_set<netaddr::Addr> router_;
  std::unordered_set<netaddr::Addr> gateways_;
};

// The traffic of one alert as the gate sees it.
struct IntrusionGateTraffic {
  std::optional<netaddr::Addr> source;
  std::optional<netaddr::Addr> destination;
  std::string direction;
  bool destination_is_router = false;
};

// The gate prepared for one configuration and one reading of the host's addresses: built
// once per pass or report, then asked once per alert. Immutable; any thread may evaluate.
class IntrusionGate {
 public:
  // Normalises `cfg` (without its DNS domain lists, which the gate never reads).
  IntrusionGate(std::span<const netaddr::Addr> router_addresses,
                std::span<const netaddr::Addr> gateway_addresses, const config::Config& cfg);
  // `normal` is already normalised (config::Normalize or NormalizeWithoutDomainLists).
  [[nodiscard]] static IntrusionGate FromNormal(std::span<const netaddr::Addr> router_addresses,
                                                std::span<const netaddr::Addr> gateway_addresses,
                                                const config::Config& normal);

  // The decision on `alert` at `now`. Not active while intrusion detection is off or its
  // response mode is not "block"; an alert without a severity, from a source not enabled,
  // stamped in the future, or of a direction other than towards the router, towards the
  // LAN or out of it, is never blocked; nor is an internal, router or gateway address.
  [[nodiscard]] IntrusionGateDecision Evaluate(base::Time now, const intrusion::Alert& alert) const;
  [[nodiscard]] IntrusionGateTraffic ClassifyTraffic(const intrusion::Alert& alert) const;
  [[nodiscard]] const IntrusionAddressClassifier& Classifier() const { return classifier_; }
  // response_policy.minimum_severity after normalisation (0 or less counts as 2).
  [[nodiscard]] int64_t MinimumSeverity() const { return minimum_severity_; }
  // Intrusion detection is on with the response mode "block".
  [[nodiscard]] bool Active() const { return active_; }

 private:
  IntrusionGate() = default;
  void Prepare(std::span<const netaddr::Addr> router_addresses,
               std::span<const netaddr::Addr> gateway_addresses, const config::Config& normal);
  [[nodiscard]] std::string SourceClass(const intrusion::Alert& alert) const;
  [[nodiscard]] bool SourceEnabled(std::string_view source_class) const;

  bool active_ = false;
  int64_t minimum_severity_ = 2;
  std::set<std::string, std::less<>> enabled_sources_;  // ids of enabled, not deleted sources
  std::unordered_set<int64_t> custom_sids_;             // SIDs of the enabled custom rules
  IntrusionAddressClassifier classifier_;
};

// The gate for one alert, preparing it for `cfg` first: for a caller with a single alert.
[[nodiscard]] IntrusionGateDecision EvaluateIntrusionGate(
    std::span<const netaddr::Addr> router_addresses,
    std::span<const netaddr::Addr> gateway_addresses, base::Time now, const config::Config& cfg,
    const intrusion::Alert& alert);

// The category word of an alert's signature and category texts.
[[nodiscard]] std::string ClassifyIntrusionGateCategory(const intrusion::Alert& alert);
// The SID of a rule text: the decimal digits after the first "sid:" (blanks and tabs
// skipped); 0 when there are none or they do not fit.
[[nodiscard]] int64_t IntrusionCustomRuleSID(std::string_view rule);
// The gate's confidence in an alert of `severity` (1 the most severe): 0.99, 0.97, 0.90 or
// 0.80. Also the protection policy's floor for that minimum severity.
[[nodiscard]] double IntrusionSeverityConfidence(int64_t severity);

// "intrusion-alert:<key>;source:<s>;category:<c>;direction:<d>", empty parts left out.
[[nodiscard]] std::string IntrusionGateEvidenceRef(std::string_view alert_key,
                                                   const IntrusionGateDecision& decision);
// The decision's reason and the alert's description joined by ": ".
[[nodiscard]] std::string IntrusionGateReason(const intrusion::Alert& alert,
                                              const IntrusionGateDecision& decision);
// The trimmed signature, else "Suricata signature <sid>", else "Suricata intrusion alert".
[[nodiscard]] std::string IntrusionProtectionReason(const intrusion::Alert& alert);

}  // namespace corvane::service
