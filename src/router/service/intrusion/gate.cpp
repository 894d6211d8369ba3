/*
 * Turns one alert into a block decision by reducing it to a source class, a category and a traffic
 * direction, then looking these up, with the severity, in a fixed table. Both ways of building a
 * gate end in Prepare, which copies the settings and builds the address classifier; Evaluate only
 * reads that state. Its checks run from the whole gate down to the table row, and the first that
 * fails sets the reason, so their order shows in the result. The address a matching row picks must
 * still pass the classifier before it becomes the target.
 */
#include "router/service/intrusion/gate.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "ids/intrusion/records.h"

namespace corvane::service {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

constexpr std::string_view kNoGatePolicyReason =
    "intrusion alert did not match an automatic gate block policy";
// An alert stamped later than this after the gate's now is not trusted: the engine writes
// its log on this host's clock, so such a stamp is a garbled or forged line.
constexpr std::chrono::nanoseconds kFutureTolerance = minutes(1);

constexpr std::string_view kLanToWan = "lan_to_wan";
constexpr std::string_view kWanToLan = "wan_to_lan";
constexpr std::string_view kWanToRouter = "wan_to_router";

// One row per line, in the table's own order.
// clang-format off
const std::array<IntrusionGateRule, 8>& Rules() {
  // Evaluate stops at the first matching row. Rows of one source do not overlap in category and
  // direction at present, so their order changes no result; a row added with an overlap would make
  // it matter. A combination left out is not blocked: "et-open" has no row for an outbound exploit
  // or for inbound phishing.
  static const std::array<IntrusionGateRule, 8> rules = {{
      {"sslbl-ja3", {"malware"}, {kLanToWan}, 2, kIntrusionGateBlock, "destination", hours(24),
       "SSLBL JA3 malware fingerprint matched outbound traffic"},
      {"sslbl-tls-cert", {"malware"}, {kLanToWan}, 2, kIntrusionGateBlock, "destination", hours(24),
       "SSLBL malicious TLS certificate matched outbound traffic"},
      {"sslbl-ja3", {"malware"}, {kWanToLan, kWanToRouter}, 2, kIntrusionGateBlock, "source",
       hours(6), "SSLBL malware fingerprint matched inbound traffic"},
      {"sslbl-tls-cert", {"malware"}, {kWanToLan, kWanToRouter}, 2, kIntrusionGateBlock, "source",
       hours(6), "SSLBL malicious TLS certificate matched inbound traffic"},
      {"et-open", {"malware", "phishing", "remote_access"}, {kLanToWan}, 2, kIntrusionGateBlock,
       "destination", hours(24), "ET Open high-confidence client threat matched outbound traffic"},
      {"et-open", {"malware", "exploit", "remote_access"}, {kWanToLan, kWanToRouter}, 2,
       kIntrusionGateBlock, "source", hours(1),
       "ET Open high-confidence inbound threat matched protected traffic"},
      {"et-open", {"scan"}, {kWanToLan, kWanToRouter}, 2, kIntrusionGateBlock, "source",
       minutes(15), "ET Open inbound reconnaissance matched protected traffic"},
      {"custom", {"malware", "phishing", "exploit", "remote_access", "scan"},
       {kLanToWan, kWanToLan, kWanToRouter}, 2, kIntrusionGateBlock, "external_peer", hours(1),
       "enabled operator Suricata rule matched high-confidence protected traffic"},
  }};
  return rules;
}
// clang-format on

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool OneOf(const std::vector<std::string_view>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// S: the signature, X: the signature, a blank and the category; both trimmed, lower-cased.
struct AlertTexts {
  std::string s;
  std::string x;
};

// The blank between the texts lets a word with a leading blank match at the start of the category:
// signature "x" and category "Scan" give "x scan", which holds " scan". With an empty category the
// joined text ends in a blank, so " rat " also matches a signature whose last word is "rat".
AlertTexts Texts(const intrusion::Alert& alert) {
  AlertTexts t{base::ToLower(base::TrimSpace(alert.signature)), {}};
  t.x = t.s + " " + base::ToLower(base::TrimSpace(alert.category));
  return t;
}

// Severity 1 is the most severe, so both limits are upper bounds and the smaller one holds. With a
// row maximum of 2, a configured 4 gives min(4, 2) = 2 and still leaves out severity 3, while a
// configured 1 leaves out severity 2: the setting can tighten a row but not widen it.
bool RuleMatches(std::string_view source, std::string_view category, std::string_view direction,
                 int64_t severity, int64_t minimum_severity, const IntrusionGateRule& row) {
  if (row.action != kIntrusionGateBlock || row.source != source) return false;
  if (!OneOf(row.categories, category) || !OneOf(row.directions, direction)) return false;
  const int64_t threshold = minimum_severity <= 0 ? 2 : minimum_severity;
  const int64_t row_max = row.max_severity <= 0 ? 4 : row.max_severity;
  return severity >= 1 && severity <= std::min(threshold, row_max);
}

// For "external_peer" the direction decides: outbound traffic yields the destination, inbound the
// source. An unknown role yields no address, which Evaluate reports as a match without a target.
std::optional<netaddr::Addr> SelectTarget(std::string_view role, const IntrusionGateTraffic& t) {
  if (role == "source") return t.source;
  if (role == "destination") return t.destination;
  if (role == "external_peer") {
    if (t.direction == kLanToWan) return t.destination;
    if (t.direction == kWanToLan || t.direction == kWanToRouter) return t.source;
  }
  return std::nullopt;
}

// A WAN gateway counts as outside for the direction and is refused only here. The prefix covers
// the full bit length of the address family, so fe80::99%eth0 becomes fe80::99/128.
std::optional<netaddr::Prefix> SafeTarget(const IntrusionAddressClassifier& classifier,
                                          const std::optional<netaddr::Addr>& addr) {
  if (!addr || classifier.Refuses(*addr)) return std::nullopt;
  const netaddr::Addr host = addr->WithZone("");
  return netaddr::PrefixFrom(host, host.BitLen());
}

}  // namespace

std::span<const IntrusionGateRule> IntrusionGateRules() { return Rules(); }

// Values of 0 and below share the branch of severity 1. Evaluate fills the confidence before it
// rejects a missing severity, so such a declined decision still shows 0.99.
double IntrusionSeverityConfidence(int64_t severity) {
  if (severity <= 1) return 0.99;
  if (severity == 2) return 0.97;
  if (severity == 3) return 0.90;
  return 0.80;
}

int64_t IntrusionCustomRuleSID(std::string_view rule) {
  const std::string lower = base::ToLower(rule);
  const size_t at = lower.find("sid:");
  if (at == std::string::npos) return 0;
  size_t i = at + 4;
  while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
  int64_t sid = 0;
  size_t digits = 0;
  for (; i < lower.size() && base::IsAsciiDigit(lower[i]); ++i, ++digits) {
    const int digit = lower[i] - '0';
    // Checked before multiplying, as signed overflow is undefined. For the largest int64_t value
    // the last step compares 922337203685477580 with (max - 7) / 10, which is equal, and passes; a
    // final 8 lowers the bound by one and returns 0.
    if (sid > (std::numeric_limits<int64_t>::max() - digit) / 10) return 0;
    sid = sid * 10 + digit;
  }
  return digits == 0 ? 0 : sid;
}

// The first group that matches wins, so the order is part of the result: "ET PHISHING Trojan
// dropper" is phishing, not malware. This reaches the table, where "et-open" has an inbound row
// for malware but none for phishing.
std::string ClassifyIntrusionGateCategory(const intrusion::Alert& alert) {
  const AlertTexts t = Texts(alert);
  if (Has(t.x, "phish")) return "phishing";
  if (base::ContainsAny(t.x, {"malware", "command and control", " c2", " cnc", "trojan", "botnet",
                              "sslbl", "ja3"})) {
    return "malware";
  }
  if (Has(t.s, "et scan") ||
      base::ContainsAny(t.x, {" scan", "recon", "attempted information leak"})) {
    return "scan";
  }
  if (base::ContainsAny(t.x, {"remote access", "remote_access", " rat "})) return "remote_access";
  if (base::ContainsAny(
          t.x, {"exploit", "shellcode", "web client", "web_server", "web server", "sql injection",
                "attack response", "attempted administrator privilege gain",
                "attempted user privilege gain"})) {
    return "exploit";
  }
  // The blanks keep " tor " from matching inside "torrent" or "monitor". No table row lists the
  // category "policy", so these alerts are not blocked.
  if (base::ContainsAny(t.x, {"policy", " p2p ", " tor "})) return "policy";
  return "unknown";
}

IntrusionGate::IntrusionGate(std::span<const netaddr::Addr> router_addresses,
                             std::span<const netaddr::Addr> gateway_addresses,
                             const config::Config& cfg) {
  Prepare(router_addresses, gateway_addresses, config::NormalizeWithoutDomainLists(cfg));
}

// Nothing is normalised here, so the caller's configuration must already be in that form. The gate
// is inactive and empty until Prepare fills it.
IntrusionGate IntrusionGate::FromNormal(std::span<const netaddr::Addr> router_addresses,
                                        std::span<const netaddr::Addr> gateway_addresses,
                                        const config::Config& normal) {
  IntrusionGate gate;
  gate.Prepare(router_addresses, gateway_addresses, normal);
  return gate;
}

// Adds to the sets without clearing them, so it is meant to run once per gate. No reference to the
// configuration is kept.
void IntrusionGate::Prepare(std::span<const netaddr::Addr> router_addresses,
                            std::span<const netaddr::Addr> gateway_addresses,
                            const config::Config& normal) {
  const config::IntrusionConfig& ids = normal.security.intrusion;
  active_ = ids.enabled && ids.response_policy.mode == kIntrusionGateBlock;
  minimum_severity_ = ids.response_policy.minimum_severity;
  for (const config::IntrusionRuleSource& source : ids.rule_sources) {
    if (source.enabled && !source.deleted) enabled_sources_.insert(source.id);
  }
  for (const config::IntrusionCustomRule& rule : ids.custom_rules) {
    if (!rule.enabled) continue;
    if (const int64_t sid = IntrusionCustomRuleSID(rule.rule); sid > 0) custom_sids_.insert(sid);
  }
  classifier_ = IntrusionAddressClassifier(router_addresses, gateway_addresses, normal);
}

// The SID is tested before the texts, so an alert of an enabled custom rule is "custom" even when
// its signature starts with "ET ". The words returned are compared exactly with the configured
// source ids and the table's sources, so a renamed class has to change there too.
std::string IntrusionGate::SourceClass(const intrusion::Alert& alert) const {
  if (alert.signature_id > 0 && custom_sids_.contains(alert.signature_id)) return "custom";
  const AlertTexts t = Texts(alert);
  if ((Has(t.x, "sslbl") && Has(t.x, "ja3")) || Has(t.x, "ja3 fingerprint")) return "sslbl-ja3";
  if (Has(t.x, "sslbl") && Has(t.x, "cert")) return "sslbl-tls-cert";
  if (t.s.starts_with("et ") || t.s.starts_with("etpro ") || Has(t.s, " emerging threats ")) {
    return "et-open";
  }
  return "unknown";
}

bool IntrusionGate::SourceEnabled(std::string_view source_class) const {
  // A "custom" class is given only to an alert of an enabled custom rule.
  if (source_class == "custom") return true;
  // Answered before the lookup, so a configured source with the id "unknown" cannot enable
  // unrecognised alerts.
  if (source_class == "unknown") return false;
  return enabled_sources_.contains(source_class);
}

IntrusionGateTraffic IntrusionGate::ClassifyTraffic(const intrusion::Alert& alert) const {
  IntrusionGateTraffic t;
  t.source = ParseAlertAddress(alert.src_ip);
  t.destination = ParseAlertAddress(alert.dest_ip);
  if (!t.source || !t.destination) {
    t.direction = "unknown";
    return t;
  }
  t.destination_is_router = classifier_.IsRouterAddress(*t.destination);
  // The router's own addresses count as inside, so traffic it sends from its WAN address is
  // lan_to_wan.
  const bool source_inside =
      classifier_.IsInternal(*t.source) || classifier_.IsRouterAddress(*t.source);
  const bool destination_inside = classifier_.IsInternal(*t.destination) || t.destination_is_router;
  if (!source_inside) {
    t.direction = t.destination_is_router ? kWanToRouter
                  : destination_inside    ? kWanToLan
                                          : "external";
  } else {
    t.direction = destination_inside ? "internal" : kLanToWan;
  }
  return t;
}

IntrusionGateDecision IntrusionGate::Evaluate(base::Time now, const intrusion::Alert& alert) const {
  const IntrusionGateTraffic traffic = ClassifyTraffic(alert);
  IntrusionGateDecision d;
  // Filled before the first check, so that a declined decision still tells how the alert was
  // classed.
  d.source = SourceClass(alert);
  d.category = ClassifyIntrusionGateCategory(alert);
  d.direction = traffic.direction;
  d.confidence = IntrusionSeverityConfidence(alert.severity);
  d.reason = std::string(kNoGatePolicyReason);
  if (!active_) {
    d.reason = "intrusion protection gate is not active";
    return d;
  }
  if (alert.severity < 1) {
    d.reason = "Suricata alert severity is missing";
    return d;
  }
  if (alert.timestamp.After(now.Add(kFutureTolerance))) {
    d.reason = "Suricata alert time stamp is in the future";
    return d;
  }
  if (!SourceEnabled(d.source)) {
    d.reason = "intrusion rule source is not enabled for automatic blocking";
    return d;
  }
  // No row lists these directions, so without this check the alert would still not be blocked, but
  // its reason would be the less exact one of no matching row.
  if (d.direction == "unknown" || d.direction == "internal" || d.direction == "external") {
    d.reason = "traffic direction is not eligible for automatic blocking";
    return d;
  }
  for (const IntrusionGateRule& row : Rules()) {
    if (!RuleMatches(d.source, d.category, d.direction, alert.severity, minimum_severity_, row)) {
      continue;
    }
    d.target = SafeTarget(classifier_, SelectTarget(row.target_role, traffic));
    // A refused target ends the search; later rows are not tried.
    if (!d.target) {
      d.reason = "gate policy matched but no safe external target was available";
      return d;
    }
    d.action = std::string(row.action);
    d.target_role = std::string(row.target_role);
    d.reason = std::string(row.reason);
    d.ttl = row.ttl;
    // Counted from now and not from the alert's time stamp, so an alert evaluated late still gets
    // the row's full lifetime.
    d.expires_at = now.UTC().Add(row.ttl);
    return d;
  }
  return d;
}

IntrusionGateDecision EvaluateIntrusionGate(std::span<const netaddr::Addr> router_addresses,
                                            std::span<const netaddr::Addr> gateway_addresses,
                                            base::Time now, const config::Config& cfg,
                                            const intrusion::Alert& alert) {
  return IntrusionGate(router_addresses, gateway_addresses, cfg).Evaluate(now, alert);
}

std::string IntrusionGateEvidenceRef(std::string_view alert_key,
                                     const IntrusionGateDecision& decision) {
  std::string out = "intrusion-alert:" + std::string(alert_key);
  for (const auto& [label, value] :
       {std::pair<std::string_view, const std::string&>{"source:", decision.source},
        {"category:", decision.category},
        {"direction:", decision.direction}}) {
    if (!value.empty()) out.append(";").append(label).append(value);
  }
  return out;
}

std::string IntrusionProtectionReason(const intrusion::Alert& alert) {
  const std::string_view signature = base::TrimSpace(alert.signature);
  if (!signature.empty()) return std::string(signature);
  if (alert.signature_id > 0) return base::Sprintf("Suricata signature %d", alert.signature_id);
  return "Suricata intrusion alert";
}

std::string IntrusionGateReason(const intrusion::Alert& alert,
                                const IntrusionGateDecision& decision) {
  const std::string gate(base::TrimSpace(decision.reason));
  const std::string what = IntrusionProtectionReason(alert);
  // Without this a blank reason would leave a bare ": " before the description.
  if (gate.empty()) return what;
  return gate + ": " + what;
}

}  // namespace corvane::service
