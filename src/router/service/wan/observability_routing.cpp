// The member snapshots of Service and the events made from them.
#include "router/service/wan/observability_routing.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "observability/logs/event.h"
#include "observability/metrics/routing.h"
#include "router/service/wan/group_members.h"
#include "router/service/wan/health.h"
#include "router/service/wan/wan.h"

namespace corvane::service {
namespace {

// '-' is not kept, so a dash in the text is handled like any other separator and runs of them
// collapse. Upper case is not listed because the caller lowers the text first.
bool KeptInID(char c) {
  return base::IsAsciiLower(c) || base::IsAsciiDigit(c) || c == '.' || c == '_';
}

// The status is empty until the state machine has run for the member.
std::string StatusOf(const WANMemberHealth& h) {
  return h.status.empty() ? std::string(kWANStatusUnknown) : h.status;
}

// The fields both snapshots fill alike from a member's candidate and health.
template <typename Metric>
Metric MemberMetric(const WANMemberCandidate& c, const WANMemberHealth& h) {
  Metric m;
  m.group_id = c.group_id;
  m.network_id = c.network_id;
  m.interface = c.interface;
  m.gateway = c.gateway;
  m.status = StatusOf(h);
  m.probe_profile = c.probe.probe_profile;
  m.probe_targets = c.probe.probe_targets;
  m.failure_threshold = c.probe.failure_threshold;
  m.recovery_threshold = c.probe.recovery_threshold;
  m.probe_timeout_ms = c.probe.probe_timeout_ms;
  m.last_probe_at = WANProbeTimeText(h.last_probe_at);
  m.last_probe_target = h.last_probe_target;
  m.consecutive_failures = h.consecutive_failures;
  m.consecutive_successes = h.consecutive_successes;
  // A copy, so the snapshots can append their own reasons without changing the remembered state.
  m.reasons = h.reasons;
  return m;
}

// Compares group and network as a pair and not as the joined key. As keys, "a-b|x" would come
// before "a|x" because '-' sorts below '|'; as pairs, group "a" comes first.
template <typename Metric>
void SortMembers(std::vector<Metric>& members) {
  std::ranges::sort(members, [](const Metric& a, const Metric& b) {
    return std::tie(a.group_id, a.network_id) < std::tie(b.group_id, b.network_id);
  });
}

// The event both kinds of member make, with the fields they share.
template <typename Metric>
logs::Event MemberEvent(base::Time at, const Metric& m, std::string_view id_prefix,
                        std::string_view kind, std::string_view member) {
  logs::Event e;
  // Contains neither time nor status, so repeated events for one member share an id. Group
  // "spread" with network "wan2" gives "wan-load-balance-spread-wan2" for the load-balance kind.
  e.id = std::string(id_prefix) + FailoverEventIDPart(m.group_id + "-" + m.network_id);
  e.at = at;
  e.source = "routing";
  e.kind = std::string(kind);
  // Every status other than these two becomes a warning, "unknown" included.
  e.severity = m.status == "down" || m.status == "degraded" ? "error" : "warning";
  e.summary =
      std::string(member) + " member " + m.group_id + "/" + m.network_id + " is " + m.status;
  e.fields = {{"time_source", "current_state"},
              {"group_id", m.group_id},
              {"network_id", m.network_id},
              {"interface", m.interface},
              {"gateway", m.gateway},
              {"probe_profile", m.probe_profile},
              {"probe_targets", JoinTexts(m.probe_targets, ",")},
              {"failure_threshold", std::to_string(m.failure_threshold)},
              {"recovery_threshold", std::to_string(m.recovery_threshold)},
              {"probe_timeout_ms", std::to_string(m.probe_timeout_ms)},
              {"status", m.status},
              {"reasons", JoinTexts(m.reasons, "; ")}};
  return e;
}

}  // namespace

// Copies the remembered failover state under its lock and sorts the copies after releasing it, so
// the checks are held up no longer than the copying takes.
std::vector<metrics::FailoverMemberMetric> WAN::WANFailoverMetricSnapshot() const {
  std::vector<metrics::FailoverMemberMetric> out;
  {
    std::lock_guard lock(failover_mu_);
    out.reserve(wan_->failover.size());
    for (const auto& [key, s] : wan_->failover) {
      auto m = MemberMetric<metrics::FailoverMemberMetric>(s.candidate.member, s.health);
      m.base_metric = s.candidate.base_metric;
      // Zero stands for no adjusted metric, in which case the route is reported with its base
      // metric.
      m.effective_metric = s.effective_metric != 0 ? s.effective_metric : s.candidate.base_metric;
      // The probe error follows the reasons of the state machine, and the apply error comes last.
      if (!s.health.last_error.empty()) m.reasons.push_back(s.health.last_error);
      if (!s.last_apply_error.empty()) {
        m.reasons.push_back("runtime route adjustment failed: " + s.last_apply_error);
      }
      out.push_back(std::move(m));
    }
  }
  SortMembers(out);
  return out;
}

// Works like the failover snapshot but under the load-balance lock, so reading one kind does not
// wait for the other.
std::vector<metrics::LoadBalanceMemberMetric> WAN::WANLoadBalanceMetricSnapshot() const {
  std::vector<metrics::LoadBalanceMemberMetric> out;
  {
    std::lock_guard lock(load_balance_mu_);
    out.reserve(wan_->load_balance.size());
    for (const auto& [key, s] : wan_->load_balance) {
      auto m = MemberMetric<metrics::LoadBalanceMemberMetric>(s.candidate.member, s.health);
      m.metric = s.candidate.metric;
      m.base_weight = s.candidate.base_weight;
      m.active = s.active;
      // An active member without a recorded weight is reported with its base weight. A pruned one
      // keeps the stored value, so its 0 is not replaced.
      m.effective_weight =
          s.active && s.effective_weight == 0 ? s.candidate.base_weight : s.effective_weight;
      // Both conditions are needed. When every member of a group is degraded all stay in the
      // route, and a degraded member that is still active must not be called pruned.
      if (s.health.degraded && !s.active) {
        m.reasons.push_back("member is pruned from the active weighted route");
      }
      if (!s.health.last_error.empty()) m.reasons.push_back(s.health.last_error);
      if (!s.last_apply_error.empty()) {
        // Kept as the last reason; a test recognises a failed adjustment by looking at the end of
        // the list.
        m.reasons.push_back("runtime load-balance adjustment failed: " + s.last_apply_error);
      }
      out.push_back(std::move(m));
    }
  }
  SortMembers(out);
  return out;
}

// Lowers the text and turns each run of other characters into a single '-', with none at either
// end. For example " Spread--WAN 2 " becomes "spread-wan-2".
std::string FailoverEventIDPart(std::string_view text) {
  const std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  bool dash = false;
  // A multi-byte character is a run of bytes outside the kept set, so it becomes one '-'
  // however its bytes are counted.
  for (const char c : lower) {
    if (KeptInID(c)) {
      // The dash is written only when a kept character follows, so a trailing run leaves nothing.
      // The emptiness test does the same for a leading run.
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += c;
    } else {
      dash = true;
    }
  }
  // Text without a single kept character still needs a usable id part.
  return out.empty() ? "unknown" : out;
}

logs::Event ActiveFailoverEvent(base::Time at, const metrics::FailoverMemberMetric& m) {
  logs::Event e = MemberEvent(at, m, "wan-failover-", "wan.failover.observed", "WAN failover");
  // Both metrics are given, so a reader of the event can tell whether the route was moved away
  // from its base.
  e.fields.insert({{"base_metric", std::to_string(m.base_metric)},
                   {"effective_metric", std::to_string(m.effective_metric)}});
  return e;
}

logs::Event ActiveLoadBalanceEvent(base::Time at, const metrics::LoadBalanceMemberMetric& m) {
  logs::Event e =
      MemberEvent(at, m, "wan-load-balance-", "wan.load_balance.observed", "WAN load-balance");
  // With a pruned member of base weight 3, the event shows base_weight 3, effective_weight 0 and
  // active "false".
  e.fields.insert({{"metric", std::to_string(m.metric)},
                   {"base_weight", std::to_string(m.base_weight)},
                   {"effective_weight", std::to_string(m.effective_weight)},
                   {"active", m.active ? "true" : "false"}});
  return e;
}

}  // namespace corvane::service
