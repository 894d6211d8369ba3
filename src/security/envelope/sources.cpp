// Envelopes of records that already describe one happening: events, alerts, findings.
#include <utility>

#include "security/envelope/classify.h"
#include "security/envelope/detail/raw.h"
#include "security/envelope/sources.h"
#include "security/envelope/text.h"
#include "world/text.h"

namespace corvane::envelope {
namespace {

base::Time OrReference(base::Time at, base::Time reference) { return at.IsZero() ? reference : at; }

// insert_or_assign overwrites an existing key, so a field named like a fixed label wins over it.
// The builders call this after assigning the fixed labels, because that assignment replaces the
// whole map and would drop fields copied earlier.
void CopyFields(Envelope& e, const Fields& fields) {
  for (const auto& [key, value] : fields) e.labels.insert_or_assign(key, value);
}

}  // namespace

Envelope EventEnvelope(base::Time reference, const logs::Event& event) {
  Envelope e =
      detail::Raw("internal/observability/logs", "event", OrReference(event.at, reference));
  // A blank id gives way to the kind: " " with kind "dhcp.lease.new" ends as
  // "secenv-event-dhcp-lease-new". The source reference below still carries the event's own id
  // unchanged.
  e.id = "secenv-event-" + NormalizeID(world::FirstNonEmpty({event.id, event.kind}));
  SubjectRef subject = SubjectFromFields(event.source, event.kind, event.fields, event.id);
  e.subject_id = std::move(subject.id);
  e.subject_type = std::move(subject.type);
  e.event_family = EventFamily(event.source, event.kind, event.summary);
  e.source_reference.id = event.id;
  e.summary = event.summary;
  e.features = BaseFeatures(event.severity, event.source, event.fields);
  // Adds to the map that BaseFeatures has just assigned and reads the family set above, so both
  // must come first.
  AddFamilyFeatures(e.features, e.event_family, &event.fields, event.summary);
  e.labels = {{"source", event.source},
              {"kind", event.kind},
              {"severity", event.severity},
              {"event_id", event.id}};
  CopyFields(e, event.fields);
  e.provenance.router_sources = {"observability.events", event.source};
  return e;
}

Envelope AlertEnvelope(base::Time reference, const alerts::Alert& alert) {
  Envelope e = detail::Raw("internal/alerts", "alert", OrReference(alert.at, reference));
  e.id = "secenv-alert-" + NormalizeID(world::FirstNonEmpty({alert.id, alert.kind}));
  SubjectRef subject = SubjectFromFields(alert.source, alert.kind, alert.fields, alert.id);
  e.subject_id = std::move(subject.id);
  e.subject_type = std::move(subject.type);
  // An alert whose kind no rule recognises (or is a family name already) is the router's
  // own alert.
  e.event_family = EventFamily(alert.source, alert.kind, alert.summary);
  // "dns.query" maps to itself and so becomes "router.local_alert"; "dns.query.slow" maps to
  // "dns.query", differs from its normalised kind and stays. An empty kind normalises to "" while
  // its family is "router.event", so that stays too. This has to run before AddFamilyFeatures,
  // which is given the final family.
  if (e.event_family == NormalizeFamily(alert.kind)) e.event_family = "router.local_alert";
  e.source_reference.id = alert.id;
  e.summary = alert.summary;
  e.features = BaseFeatures(alert.severity, alert.source, alert.fields);
  e.features["local_alert"] = 1;
  AddFamilyFeatures(e.features, e.event_family, &alert.fields, alert.summary);
  e.labels = {{"source", alert.source},
              {"kind", alert.kind},
              {"severity", alert.severity},
              {"alert_id", alert.id},
              {"alert_status", alert.status}};
  // Left out when empty, so an alert without an event has no such key instead of a blank value.
  if (!alert.event_id.empty()) e.labels["event_id"] = alert.event_id;
  CopyFields(e, alert.fields);
  e.provenance.router_sources = {"alerts", alert.source};
  return e;
}

Envelope FirewallFindingEnvelope(base::Time reference, const analyze::Finding& finding) {
  // The reference goes in directly; no time is taken from the finding.
  Envelope e = detail::Raw("internal/firewall/analyze", "finding", reference);
  // Names the envelope and, when the rule id is empty, the subject as well: finding "shadow-r1"
  // without a rule becomes "firewall_finding:shadow-r1".
  const std::string key = world::FirstNonEmpty({finding.id, finding.rule_id});
  e.id = "secenv-firewall-finding-" + NormalizeID(key);
  detail::SetRuleSubject(e, finding.rule_id, "firewall_finding", key);
  e.event_family = "firewall.rule_analysis";
  e.source_reference.id = finding.id;
  e.summary = finding.summary;
  e.features = BaseFeatures(finding.severity, "firewall", finding.fields);
  // Set after BaseFeatures, whose assignment replaces the whole map.
  e.features["firewall_rule_analysis"] = 1;
  e.features["finding_count"] = 1;
  if (!finding.shadowed_by_id.empty()) e.features["shadowed_rule"] = 1;
  e.labels = {{"source", "firewall"},
              {"kind", finding.kind},
              {"severity", finding.severity},
              {"finding_id", finding.id},
              {"rule_id", finding.rule_id}};
  if (!finding.shadowed_by_id.empty()) e.labels["shadowed_by_id"] = finding.shadowed_by_id;
  CopyFields(e, finding.fields);
  e.provenance.router_sources = {"firewall.analysis"};
  return e;
}

}  // namespace corvane::envelope
