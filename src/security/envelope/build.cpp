/*
 * Gathers log events, alerts, findings and metrics into one list of envelopes, newest first. Build
 * settles a reference time and feeds the output of the source functions to a Builder, which
 * normalises each envelope as it is added. Only when all are in does the Builder make repeated ids
 * distinct, take the hashes and sort. Normalising also decides whether an envelope may be used for
 * training and redacts its text.
 */
#include "security/envelope/build.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/json/codec.h"
#include "base/order.h"
#include "base/space.h"
#include "base/text.h"
#include "security/envelope/detail/redactor.h"
#include "security/envelope/sources.h"
#include "security/envelope/text.h"
#include "world/hash.h"
#include "world/text.h"

namespace corvane::envelope {
namespace {

// A blocked mark on the incoming envelope is kept; any other mark is ignored and the answer worked
// out anew from the summary and labels. One secret key or assignment is enough to block.
std::string Decided(const Envelope& e) {
  if (base::AsciiEqualFold(base::TrimSpace(e.redaction), kTrainingBlocked)) {
    return std::string(kTrainingBlocked);
  }
  if (ContainsSecretAssignment(e.summary)) return std::string(kTrainingBlocked);
  for (const auto& [key, value] : e.labels) {
    if (TrainingBlockedKey(key) || ContainsSecretAssignment(value)) {
      return std::string(kTrainingBlocked);
    }
  }
  return std::string(kTrainingSafe);
}

std::map<std::string, double> CleanFeatures(const std::map<std::string, double>& in) {
  std::map<std::string, double> out;
  for (const auto& [key, value] : in) {
    std::string k = NormalizeFamily(key);
    // NaN and infinities are dropped, as JSON has no number for them.
    if (k.empty() || !std::isfinite(value)) continue;
    out.insert_or_assign(std::move(k), value);
  }
  return out;
}

// Every value sanitised against the labels as they arrived; of two keys with one family
// form, the one later in byte order wins (the map is walked in that order).
std::map<std::string, std::string> CleanLabels(const std::map<std::string, std::string>& in,
                                               const detail::Redactor& redactor) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : in) {
    std::string k = NormalizeFamily(key);
    if (k.empty() || !SafeLabelKey(k)) continue;
    std::string v = redactor.Sanitize(value);
    // A value that is empty after redaction is left out, so it does not overwrite an earlier label
    // with the same family form.
    if (v.empty()) continue;
    // The cut may leave a blank at the end. A collapsed text is within the limit already.
    if (!base::IsCollapsedAscii(v)) v = world::TruncateText(NormalizeSummary(v), kTextLimit);
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return out;
}

std::string OrDefault(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : std::move(text);
}

std::vector<std::string> CleanSources(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  // The views point into the strings of in, which stay put for the whole call. Sources keep the
  // order of their first appearance.
  std::unordered_set<std::string_view> seen;
  out.reserve(in.size());
  for (const std::string& s : in) {
    const std::string_view t = base::TrimSpace(s);
    if (t.empty() || seen.contains(t)) continue;
    seen.insert(t);
    out.emplace_back(t);
  }
  return out;
}

// Collects envelopes for one call of Build. Repeated ids are suffixed and the hashes
// taken once all are in: the n-th envelope with one normalised id (n > 1) ends in "-n";
// a suffixed id is not counted itself.
class Builder {
 public:
  Builder(base::Time reference, size_t capacity) : reference_(reference.UTC()) {
    items_.reserve(capacity);
  }

  [[nodiscard]] base::Time reference() const { return reference_; }

  void Add(Envelope raw) {
    Envelope e = NormalizeEnvelope(std::move(raw), reference_);
    // An envelope whose id normalises to nothing is dropped without notice, so the result can be
    // shorter than the input.
    if (e.id.empty()) return;
    items_.push_back(std::move(e));
  }
  // Lets Build pass on sources that may have nothing to report; an empty optional adds nothing.
  void Add(std::optional<Envelope> raw) {
    if (raw) Add(std::move(*raw));
  }

  // Callable only on an rvalue, because it moves the envelopes out and leaves the builder spent.
  std::vector<Envelope> Items() && {
    // Counted before any id is changed. Three envelopes with the id "a" end up as "a", "a-2" and
    // "a-3", in the order they were added.
    const std::vector<uint32_t> counts = base::Occurrences(
        items_.size(), [&](size_t i) -> const std::string& { return items_[i].id; });
    for (size_t i = 0; i < items_.size(); ++i) {
      Envelope& e = items_[i];
      if (counts[i] > 1) e.id.append("-").append(std::to_string(counts[i]));
      // Must follow the suffix, since the id is part of the encoding that is hashed.
      e.integrity_hash = IntegrityHash(e);
    }
    // Envelopes of the same instant are ordered by id, so the output does not depend on the order
    // of the sources for them.
    base::StableSortIndirect(items_, [](const Envelope& a, const Envelope& b) {
      if (!a.timestamp.Equal(b.timestamp)) return a.timestamp.After(b.timestamp);
      return a.id < b.id;
    });
    return std::move(items_);
  }

 private:
  base::Time reference_;
  std::vector<Envelope> items_;
};

// Falls back from the caller's clock to the report's own time and then to the Unix epoch, so the
// system clock is never read and equal input gives equal timestamps.
base::Time Reference(base::Time now, const metrics::Report& report) {
  if (!now.IsZero()) return now;
  if (!report.generated_at.IsZero()) return report.generated_at;
  return base::Time::FromUnix(0);
}

}  // namespace

// The order of steps matters: the redaction verdict and the redactor both need the labels as they
// arrived, so they come before the labels are cleaned. Fields left empty receive defaults along
// the way.
Envelope NormalizeEnvelope(Envelope e, base::Time reference) {
  e.domain = OrDefault(std::string(base::TrimSpace(e.domain)), kDomain);
  e.id = NormalizeEnvelopeID(e.id);
  e.subject_id = std::string(base::TrimSpace(e.subject_id));
  e.subject_type = OrDefault(NormalizeFamily(e.subject_type), "router_event");
  e.event_family = OrDefault(NormalizeFamily(e.event_family), "router.event");
  e.redaction = Decided(e);
  // Built once from the raw labels and used for the summary and each label value, so text that is
  // sensitive in one label can be recognised elsewhere.
  const detail::Redactor redactor(e.labels);
  e.summary = redactor.Sanitize(e.summary);
  e.timestamp = (e.timestamp.IsZero() ? reference : e.timestamp).UTC();
  e.features = CleanFeatures(e.features);
  e.labels = CleanLabels(e.labels, redactor);
  // Written after cleaning, so these three entries replace incoming labels of the same name.
  e.labels.insert_or_assign("domain", e.domain);
  e.labels.insert_or_assign("event_family", e.event_family);
  e.labels.insert_or_assign("envelope_version", std::string(kEnvelopeVersion));
  // Uses the id before any repeat suffix, which Builder adds later: envelopes that share the id
  // "a" and the family "router.event" all get the subject "router.event:a".
  if (e.subject_id.empty()) e.subject_id = e.event_family + ":" + e.id;
  SourceReference& s = e.source_reference;
  s.system = OrDefault(std::move(s.system), kSystem);
  s.package = OrDefault(std::move(s.package), kDefaultPackage);
  s.kind = OrDefault(std::move(s.kind), kDefaultSourceKind);
  Provenance& p = e.provenance;
  p.origin = OrDefault(std::move(p.origin), kSystem);
  p.generated_by = OrDefault(std::move(p.generated_by), kGeneratedBy);
  p.envelope_version = OrDefault(std::move(p.envelope_version), kEnvelopeVersion);
  p.router_sources = CleanSources(p.router_sources);
  return e;
}

// The order of the calls decides which envelope keeps a plain id when two sources produce the same
// one: the one added first.
std::vector<Envelope> Build(base::Time now, const std::vector<logs::Event>& events,
                            const std::vector<alerts::Alert>& alerts, const metrics::Report& report,
                            const analyze::Report& analysis) {
  // Room for the sources of one envelope per record, and the few of the access report.
  Builder b(Reference(now, report),
            events.size() + alerts.size() + analysis.findings.size() + report.firewall.size() +
                report.nat.size() + report.wan_privacy.findings.size() + report.wan.size() +
                report.routing.gateway_monitors.size() + 16);
  // All sources get the same UTC reference that the builder uses for envelopes without a
  // timestamp.
  const base::Time ref = b.reference();
  for (const logs::Event& e : events) b.Add(EventEnvelope(ref, e));
  for (const alerts::Alert& a : alerts) b.Add(AlertEnvelope(ref, a));
  for (const analyze::Finding& f : analysis.findings) b.Add(FirewallFindingEnvelope(ref, f));
  for (const metrics::RuleCounter& c : report.firewall) b.Add(FirewallCounterEnvelope(ref, c));
  for (const metrics::RuleCounter& c : report.nat) b.Add(NatCounterEnvelope(ref, c));
  for (const auto& f : report.wan_privacy.findings) b.Add(WanPrivacyEnvelope(ref, f));
  for (const metrics::WANMetric& w : report.wan) b.Add(WanEnvelope(ref, w));
  for (Envelope& e : AccessCapabilityEnvelopes(ref, report.access)) b.Add(std::move(e));
  for (const auto& g : report.routing.gateway_monitors) b.Add(GatewayEnvelope(ref, g));
  b.Add(PolicyRouteEnvelope(ref, report.routing));
  b.Add(ConntrackEnvelope(ref, report.conntrack));
  b.Add(IntrusionEnvelope(ref, report.intrusion));
  b.Add(VpnEnvelope(ref, report.vpn));
  return std::move(b).Items();
}

std::string EncodeEnvelope(const Envelope& envelope) { return json::Encode(envelope); }

// Gives the same answer whether or not integrity_hash is filled in, so a stored hash can be
// checked by calling this again. The copy is made only when there is a hash to blank.
std::string IntegrityHash(const Envelope& envelope) {
  if (envelope.integrity_hash.empty()) return world::HexSHA256(EncodeEnvelope(envelope));
  Envelope blank = envelope;
  blank.integrity_hash.clear();
  return world::HexSHA256(EncodeEnvelope(blank));
}

}  // namespace corvane::envelope
