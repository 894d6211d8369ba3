#include "router/service/config/decision.h"

#include <utility>

#include "router/config/codec.h"
#include "router/config/normalize.h"

namespace corvane::service {

namespace {

void ClearPreparedFields(config::Config& cfg) {
  for (config::DNSDevicePolicy& policy : cfg.dns.device_policies) {
    policy.resolved_ips.clear();
    policy.resolved_macs.clear();
    policy.resolve_status.clear();
    policy.resolve_error.clear();
    policy.last_resolved_at.clear();
    policy.last_resolve_attempt_at.clear();
  }
  for (config::AddressAlias& alias : cfg.firewall.aliases.addresses) {
    alias.resolved_values.clear();
    alias.resolved_ttl_seconds = 0;
    alias.resolve_status.clear();
    alias.resolve_error.clear();
    alias.last_resolved_at.clear();
    alias.last_resolve_attempt_at.clear();
  }
}

}  // namespace

config::Config CanonicalLiveApplyDecisionConfig(const config::Config& cfg) {
  config::Config out = config::Normalize(cfg);
  config::DNSShieldConfig& shield = out.dns.shield;
  if (!shield.enabled) {
    shield.block_ads = false;
    shield.block_telemetry = false;
    shield.auto_refresh = false;
    shield.refresh_interval.clear();
  }
  config::MDNSConfig& mdns = out.dns.mdns;
  if (!mdns.enabled) {
    mdns.reflector = false;
    mdns.interfaces.clear();
  }
  config::NTPConfig& ntp = out.services.ntp;
  if (!ntp.enabled) {
    ntp.upstream_servers.clear();
    ntp.interfaces.clear();
  }
  ClearPreparedFields(out);
  return out;
}

bool IsIntrusionOnlyConfigChange(const config::Config& live, const config::Config& desired) {
  config::Config live_form = CanonicalLiveApplyDecisionConfig(live);
  config::Config desired_form = CanonicalLiveApplyDecisionConfig(desired);
  if (live_form.security.intrusion == desired_form.security.intrusion) return false;
  live_form.security.intrusion = desired_form.security.intrusion;
  return CanonicalConfigEqual(live_form, desired_form);
}

bool CanonicalConfigEqual(const config::Config& a, const config::Config& b) {
  return config::CanonicalEqual(a, b);
}

}  // namespace corvane::service
