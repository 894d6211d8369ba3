#include "router/service/config/decision.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/writer.h"
#include "config/codec.h"
#include "config/dns_rules.h"
#include "config/normalize.h"
#include "router/service/config/firewall_objects.h"

namespace corvane::service {

namespace {

// What the preparation writes (firewall_objects.h), so that the two lists stay one.
void ClearPreparedFields(config::Config& cfg) {
  for (config::DNSDevicePolicy& policy : cfg.dns.device_policies) ClearResolution(policy);
  for (config::AddressAlias& alias : cfg.firewall.aliases.addresses) ClearResolution(alias);
}

// Clears, in a normalised `cfg`, what never counts as a change (see decision.h).
config::Config DecisionForm(config::Config cfg) {
  config::DNSShieldConfig& shield = cfg.dns.shield;
  if (!shield.enabled) {
    shield.block_ads = false;
    shield.block_telemetry = false;
    shield.auto_refresh = false;
    shield.refresh_interval.clear();
  }
  config::MDNSConfig& mdns = cfg.dns.mdns;
  if (!mdns.enabled) {
    mdns.reflector = false;
    mdns.interfaces.clear();
  }
  config::NTPConfig& ntp = cfg.services.ntp;
  if (!ntp.enabled) {
    ntp.upstream_servers.clear();
    ntp.interfaces.clear();
  }
  ClearPreparedFields(cfg);
  return cfg;
}

// One entry as Normalize leaves it: a view into `entry` where lower-casing changes nothing,
// else the copy in `scratch`.
std::string_view NormalizedEntry(std::string_view entry, std::string& scratch) {
  if (std::optional<std::string_view> view = config::NormalizedDNSListDomainView(entry)) {
    return *view;
  }
  scratch = config::NormalizeDNSListDomain(entry);
  return scratch;
}

// Whether two raw DNS domain lists have equal compact encodings once normalised, read in
// place. Bytes that are not valid UTF-8 are all written as one replacement escape, so
// entries whose normal forms differ are compared as written.
bool DomainListsEncodeEqual(base::TextsRef a, base::TextsRef b) {
  if (a.size() != b.size()) return false;
  std::string scratch_a;
  std::string scratch_b;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    const std::string_view normal_a = NormalizedEntry(a[i], scratch_a);
    const std::string_view normal_b = NormalizedEntry(b[i], scratch_b);
    if (normal_a == normal_b) continue;
    std::string written_a;
    std::string written_b;
    json::AppendQuoted(written_a, normal_a);
    json::AppendQuoted(written_b, normal_b);
    if (written_a != written_b) return false;
  }
  return true;
}

bool DomainListsEncodeEqual(const config::DNSConfig& a, const config::DNSConfig& b) {
  return DomainListsEncodeEqual(a.security.blocked_domains, b.security.blocked_domains) &&
         DomainListsEncodeEqual(a.security.allowed_domains, b.security.allowed_domains) &&
         DomainListsEncodeEqual(a.shield.managed_blocked_domains, b.shield.managed_blocked_domains);
}

}  // namespace

config::Config CanonicalLiveApplyDecisionConfig(const config::Config& cfg) {
  return DecisionForm(config::Normalize(cfg));
}

// The decision forms are built without the three DNS domain lists (they may hold hundreds of
// thousands of names), which are compared apart, in place. The compact encoding of a whole
// form equals the other's exactly when the forms without the lists do and each list's
// entries encode alike one by one.
bool IsIntrusionOnlyConfigChange(const config::Config& live, const config::Config& desired) {
  config::Config live_form = DecisionForm(config::NormalizeWithoutDomainLists(live));
  const config::Config desired_form = DecisionForm(config::NormalizeWithoutDomainLists(desired));
  if (live_form.security.intrusion == desired_form.security.intrusion) return false;
  live_form.security.intrusion = desired_form.security.intrusion;
  return CanonicalConfigEqual(live_form, desired_form) &&
         DomainListsEncodeEqual(live.dns, desired.dns);
}

bool CanonicalConfigEqual(const config::Config& a, const config::Config& b) {
  return config::CanonicalEqual(a, b);
}

}  // namespace corvane::service
