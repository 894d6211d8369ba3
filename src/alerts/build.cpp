#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "alerts/alert.h"
#include "base/format.h"
#include "base/order.h"

namespace corvane::alerts {
namespace {

bool IsWarningOrError(std::string_view severity) {
  return severity == "warning" || severity == "error";
}

// The statuses of a WAN runtime that raise an alert, and the severity each gives.
bool IsRuntimeAlarm(std::string_view status) {
  return status == "warning" || status == "degraded" || status == "down";
}
std::string RuntimeSeverity(std::string_view status) {
  return status == "warning" ? "warning" : "error";
}

// The list being built: admission of each candidate as soon as it is formed.
// The list being built: each candidate is sanitised and stamped as soon as it is formed;
// of the candidates with one id the first is kept, once all are in.
class Builder {
 public:
  Builder(base::Time now, size_t capacity) : now_(now) { list_.reserve(capacity); }

  void Offer(Alert candidate) {
    Alert a = SanitizeAlert(std::move(candidate));
    if (a.id.empty()) return;
    if (a.at.IsZero() || a.at.Before(Floor())) a.at = now_;
    if (a.status.empty()) a.status = "active";
    list_.push_back(std::move(a));
  }

  std::vector<Alert> Take() && {
    const std::vector<uint32_t> seen =
        base::Occurrences(list_.size(), [&](size_t i) -> const std::string& { return list_[i].id; });
    size_t kept = 0;
    for (size_t i = 0; i < list_.size(); ++i) {
      if (seen[i] != 1) continue;
      if (kept != i) list_[kept] = std::move(list_[i]);
      ++kept;
    }
    list_.resize(kept);
    base::StableSortIndirect(list_, [](const Alert& a, const Alert& b) {
      if (!a.at.Equal(b.at)) return a.at.After(b.at);
      return a.id < b.id;
    });
    return std::move(list_);
  }

 private:
  static base::Time Floor() {
    static const base::Time floor = base::Time::FromUnix(946684800);  // 2000-01-01T00:00:00Z
    return floor;
  }

  base::Time now_;
  std::vector<Alert> list_;
};

// Events first; a firewall event's "finding_id" marks its finding as represented.
void AddEvents(Builder& b, const std::vector<logs::Event>& events,
               std::unordered_set<std::string>& represented) {
  for (const logs::Event& e : events) {
    if (!IsWarningOrError(e.severity)) continue;
    if (e.source == "firewall") {
      if (auto it = e.fields.find("finding_id"); it != e.fields.end() && !it->second.empty()) {
        represented.insert(it->second);
      }
    }
    b.Offer(
        Alert{"event-" + e.id, e.at, e.source, e.kind, e.severity, {}, e.summary, e.id, e.fields});
  }
}

void AddFindings(Builder& b, const analyze::Report& analysis, base::Time now,
                 const std::unordered_set<std::string>& represented) {
  for (const analyze::Finding& f : analysis.findings) {
    if (!IsWarningOrError(f.severity) || represented.contains(f.id)) continue;
    b.Offer(Alert{
        "firewall-" + f.id, now, "firewall", f.kind, f.severity, {}, f.summary, {}, f.fields});
  }
}

void AddServices(Builder& b, const std::vector<metrics::ServiceHealth>& services) {
  for (const metrics::ServiceHealth& s : services) {
    if (s.status == "ok" || s.status == "disabled") continue;
    const bool down = s.status == "down" || s.status == "degraded" || s.status == "unavailable";
    Alert a{"service-" + ServiceIDPart(s.name),
            s.checked_at,
            "services",
            "service.health.degraded",
            down ? "error" : "warning",
            {},
            "service " + s.name + " is " + s.status,
            {},
            {{"status", s.status}}};
    if (!s.message.empty()) a.fields.emplace("message", s.message);
    b.Offer(std::move(a));
  }
}

struct DriftRow {
  int64_t metrics::RoutingMetrics::*counter;
  std::string_view id;
  std::string_view kind;
  std::string_view summary;
  std::string_view field;
};

constexpr std::array<DriftRow, 5> kDrift = {{
    {&metrics::RoutingMetrics::static_routes_missing, "routing-static-routes-missing",
     "routing.static_routes.missing", "configured static routes are missing from the runtime table",
     "missing"},
    {&metrics::RoutingMetrics::policy_routes_missing, "routing-policy-routes-missing",
     "routing.policy_routes.missing", "enabled policy routes are missing from runtime route tables",
     "missing"},
    {&metrics::RoutingMetrics::policy_rules_missing, "routing-policy-rules-missing",
     "routing.policy_rules.missing", "enabled policy rules are missing from runtime rule tables",
     "missing"},
    {&metrics::RoutingMetrics::unexpected_policy_rules, "routing-policy-rules-unexpected",
     "routing.policy_rules.unexpected", "unexpected managed policy rules are present",
     "unexpected"},
    {&metrics::RoutingMetrics::unexpected_default_routes, "routing-unexpected-default-routes",
     "routing.default_routes.unexpected", "unexpected main-table default routes are present",
     "unexpected"},
}};

Alert RoutingAlert(std::string_view id, base::Time now, std::string_view kind, std::string severity,
                   std::string summary) {
  return Alert{std::string(id),    now, "routing", std::string(kind), std::move(severity), {},
               std::move(summary), {},  {}};
}

void AddRouting(Builder& b, const metrics::RoutingMetrics& r, base::Time now) {
  for (const DriftRow& row : kDrift) {
    const int64_t n = r.*row.counter;
    if (n <= 0) continue;
    Alert a = RoutingAlert(row.id, now, row.kind, "warning", std::string(row.summary));
    a.fields.emplace(row.field, base::Sprintf("%d", n));
    b.Offer(std::move(a));
  }
  if (IsRuntimeAlarm(r.failover_status)) {
    const auto affected = std::count_if(r.failover_runtime.begin(), r.failover_runtime.end(),
                                        [](const auto& m) { return m.status != "ok"; });
    Alert a = RoutingAlert("routing-failover-runtime", now, "routing.failover.runtime.degraded",
                           RuntimeSeverity(r.failover_status),
                           "active WAN failover runtime is " + r.failover_status);
    a.fields = {{"status", r.failover_status}, {"affected", base::Sprintf("%d", affected)}};
    b.Offer(std::move(a));
  }
  if (IsRuntimeAlarm(r.load_balance_status)) {
    int64_t affected = 0;
    int64_t pruned = 0;
    for (const metrics::LoadBalanceMemberMetric& m : r.load_balance_runtime) {
      if (m.status == "ok") continue;
      ++affected;
      if (!m.active) ++pruned;
    }
    Alert a =
        RoutingAlert("routing-load-balance-runtime", now, "routing.load_balance.runtime.degraded",
                     RuntimeSeverity(r.load_balance_status),
                     "active WAN load-balance runtime is " + r.load_balance_status);
    a.fields = {{"status", r.load_balance_status},
                {"affected", base::Sprintf("%d", affected)},
                {"pruned", base::Sprintf("%d", pruned)}};
    b.Offer(std::move(a));
  }
}

}  // namespace

std::vector<Alert> Build(const std::vector<logs::Event>& events, base::Time now,
                         const analyze::Report& analysis, const metrics::Report& report) {
  Builder b(now, events.size() + analysis.findings.size() + report.services.size() +
                     kDrift.size() + 2);  // the two runtimes
  std::unordered_set<std::string> represented;
  AddEvents(b, events, represented);
  AddFindings(b, analysis, now, represented);
  AddServices(b, report.services);
  AddRouting(b, report.routing, now);
  return std::move(b).Take();
}

}  // namespace corvane::alerts
