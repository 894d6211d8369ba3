#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/alert.h"
#include "base/format.h"
#include "base/order.h"
#include "base/space.h"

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

// The list being built. Admission and order need only a candidate's clean id and its
// instant, so the alerts of events and findings are made once both are settled: only the
// kept ones are made, each in its final place. The result's texts and maps then lie in
// memory in list order, and a caller that frees a large list walks the heap in order
// instead of at random.
class Builder {
 public:
  Builder(base::Time now, const std::vector<logs::Event>& events, const analyze::Report& analysis)
      : now_(now), events_(events), analysis_(analysis) {
    candidates_.reserve(events.size() + analysis.findings.size());
  }

  void OfferEvent(uint32_t index) {
    const logs::Event& e = events_[index];
    Add("event-", e.id, e.at, Origin::kEvent, index);
  }
  void OfferFinding(uint32_t index) {
    Add("firewall-", analysis_.findings[index].id, now_, Origin::kFinding, index);
  }
  // The few alerts of the other sources are made at once.
  void Offer(Alert candidate) {
    Alert a = SanitizeAlert(std::move(candidate));
    if (a.status.empty()) a.status = "active";
    if (Add("", a.id, a.at, Origin::kReady, static_cast<uint32_t>(ready_.size()))) {
      ready_.push_back(std::move(a));
    }
  }

  // Of the candidates with one id the first, newest first, equal instants by id.
  std::vector<Alert> Take() && {
    const auto id = [&](const Candidate& c) {
      return std::string_view(ids_).substr(c.id_begin, c.id_size);
    };
    const std::vector<uint32_t> seen =
        base::Occurrences(candidates_.size(), [&](size_t i) { return id(candidates_[i]); });
    size_t kept = 0;
    for (size_t i = 0; i < candidates_.size(); ++i) {
      if (seen[i] == 1) candidates_[kept++] = candidates_[i];
    }
    candidates_.resize(kept);
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [&](const Candidate& a, const Candidate& b) {
                       if (!a.at.Equal(b.at)) return a.at.After(b.at);
                       return id(a) < id(b);
                     });
    // Made last to first, so that the first alerts freed lie nearest the heap's top:
    // glibc keeps a few of the first chunks freed for reuse, and when those sit low the
    // whole freed list merges into the top and is handed back to the system, only to be
    // faulted in again by the next call.
    std::vector<Alert> out(candidates_.size());
    for (size_t i = candidates_.size(); i-- > 0;) out[i] = Make(candidates_[i], id(candidates_[i]));
    return out;
  }

 private:
  enum class Origin : uint8_t { kEvent, kFinding, kReady };
  struct Candidate {
    base::Time at;
    uint32_t id_begin;
    uint32_t id_size;
    uint32_t from;  // index of the event, the finding or the ready alert
    Origin origin;
  };

  static base::Time Floor() {
    static const base::Time floor = base::Time::FromUnix(946684800);  // 2000-01-01T00:00:00Z
    return floor;
  }

  // Records the candidate under its clean id and admitted instant; false when the id is
  // empty once clean.
  bool Add(std::string_view prefix, std::string_view id, base::Time at, Origin origin,
           uint32_t from) {
    const size_t begin = ids_.size();
    ids_.append(prefix).append(id);
    const std::string_view text = std::string_view(ids_).substr(begin);
    if (text.size() > static_cast<size_t>(kIDLimit) || !base::IsCollapsedAscii(text)) {
      std::string clean = SanitizeAlertText(text, kIDLimit);
      ids_.resize(begin);
      ids_.append(clean);
    }
    if (ids_.size() == begin) return false;
    if (at.IsZero() || at.Before(Floor())) at = now_;
    candidates_.push_back({at, static_cast<uint32_t>(begin),
                           static_cast<uint32_t>(ids_.size() - begin), from, origin});
    return true;
  }

  Alert Make(const Candidate& c, std::string_view id) {
    if (c.origin == Origin::kEvent) {
      const logs::Event& e = events_[c.from];
      return SanitizeAlert(Alert{std::string(id), c.at, e.source, e.kind, e.severity, "active",
                                 e.summary, e.id, e.fields});
    }
    if (c.origin == Origin::kFinding) {
      const analyze::Finding& f = analysis_.findings[c.from];
      return SanitizeAlert(Alert{std::string(id),
                                 c.at,
                                 "firewall",
                                 f.kind,
                                 f.severity,
                                 "active",
                                 f.summary,
                                 {},
                                 f.fields});
    }
    Alert a = std::move(ready_[c.from]);
    a.at = c.at;
    return a;
  }

  base::Time now_;
  const std::vector<logs::Event>& events_;
  const analyze::Report& analysis_;
  std::string ids_;  // every candidate's clean id, one after another
  std::vector<Candidate> candidates_;
  std::vector<Alert> ready_;
};

// Events first; a firewall event's "finding_id" marks its finding as represented.
void AddEvents(Builder& b, const std::vector<logs::Event>& events,
               std::vector<std::string_view>& represented) {
  for (uint32_t i = 0; i < events.size(); ++i) {
    const logs::Event& e = events[i];
    if (!IsWarningOrError(e.severity)) continue;
    if (e.source == "firewall") {
      if (auto it = e.fields.find("finding_id"); it != e.fields.end() && !it->second.empty()) {
        represented.push_back(it->second);
      }
    }
    b.OfferEvent(i);
  }
  std::sort(represented.begin(), represented.end());
}

void AddFindings(Builder& b, const analyze::Report& analysis,
                 const std::vector<std::string_view>& represented) {
  for (uint32_t i = 0; i < analysis.findings.size(); ++i) {
    const analyze::Finding& f = analysis.findings[i];
    if (!IsWarningOrError(f.severity) ||
        std::binary_search(represented.begin(), represented.end(), std::string_view(f.id))) {
      continue;
    }
    b.OfferFinding(i);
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
  Builder b(now, events, analysis);
  std::vector<std::string_view> represented;
  AddEvents(b, events, represented);
  AddFindings(b, analysis, represented);
  AddServices(b, report.services);
  AddRouting(b, report.routing, now);
  return std::move(b).Take();
}

}  // namespace corvane::alerts
