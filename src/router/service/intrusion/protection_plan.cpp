// The pure steps of an intrusion protection pass: the state's queries, the plan of new
// blocks, the error tests and the texts.
#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "ids/intrusion/records.h"
#include "router/service/intrusion/gate.h"
#include "router/service/intrusion/protection_state.h"

namespace corvane::service {
namespace {

using std::chrono::hours;

void SortLists(ProtectionElements& elements) {
  for (auto& [set, list] : elements) std::sort(list.begin(), list.end());
}

// Reads `decision.target` without testing it, so the caller must have made sure there is a target.
// `key` goes in as the source reference, which ties the rule back to its alert; confidence and
// expiry come from the intrusion gate's decision.
protection::Rule BlockRule(const intrusion::Alert& alert, const std::string& key,
                           const IntrusionGateDecision& decision, base::Time now) {
  return protection::Rule{.id = {},
                          .kind = std::string(protection::kKindBlockIP),
                          .target = decision.target->String(),
                          .source = "intrusion",
                          .source_ref = key,
                          .reason = IntrusionGateReason(alert, decision),
                          .confidence = decision.confidence,
                          .evidence = {IntrusionGateEvidenceRef(key, decision)},
                          .authority = {},
                          .requested_at = now,
                          .expires_at = decision.expires_at};
}

}  // namespace

bool IntrusionProtectionState::IsActive(const std::string& set, const std::string& element) const {
  auto it = active.find(set);
  return it != active.end() && it->second.contains(element);
}

// The zero cutoff is tested first, so before one is set even an alert without a time gets through.
// The cutoff itself is not stale: with 12:00:00, an alert stamped 12:00:00 is acted on and one
// stamped 11:59:59 is not.
bool IntrusionProtectionState::IsStale(base::Time at) const {
  if (ignore_before.IsZero()) return false;
  return at.IsZero() || at.Before(ignore_before);
}

ProtectionElements IntrusionProtectionState::ActiveUpdates() const {
  ProtectionElements out;
  for (const auto& [set, elements] : active) {
    // Makes the entry before looking at the elements, so a set with none would give an empty list.
    // Remove erases emptied sets, which avoids that.
    auto& list = out[set];
    for (const auto& [element, block] : elements) list.push_back(element);
  }
  return out;  // map order: already sorted
}

// A block ends at its expiry, not after it: one that expires at 10:00 is returned for 10:00 but
// not for 09:59. A set gets an entry only with its first expired element, so an empty result means
// nothing has expired.
ProtectionElements IntrusionProtectionState::Expired(base::Time at) const {
  ProtectionElements out;
  for (const auto& [set, elements] : active) {
    for (const auto& [element, block] : elements) {
      if (!block.expires_at.After(at)) out[set].push_back(element);
    }
  }
  return out;
}

// Counts set and element pairs: an address blocked in two sets counts twice.
size_t IntrusionProtectionState::ActiveCount() const {
  size_t n = 0;
  for (const auto& [set, elements] : active) n += elements.size();
  return n;
}

// Sets and elements that are not active are passed over, so removing the same elements twice does
// no harm. The loop walks the argument, not `active`, which is why a set can be erased inside it.
void IntrusionProtectionState::Remove(const ProtectionElements& elements) {
  for (const auto& [set, list] : elements) {
    auto it = active.find(set);
    if (it == active.end()) continue;
    for (const std::string& element : list) it->second.erase(element);
    if (it->second.empty()) active.erase(it);
  }
}

// A key is dropped only when both reasons to keep it are gone. Without the window, an alert still
// being read would be blocked again as soon as its block had expired. Blocks taken out by Remove
// before this call no longer hold their keys.
void IntrusionProtectionState::PruneProcessed(const std::unordered_set<std::string>& window) {
  std::unordered_set<std::string> behind_blocks;
  for (const auto& [set, elements] : active) {
    for (const auto& [element, block] : elements) behind_blocks.insert(block.source_ref);
  }
  std::erase_if(processed, [&](const std::string& key) {
    return !window.contains(key) && !behind_blocks.contains(key);
  });
}

protection::Policy IntrusionProtectionPolicy(int64_t minimum_severity) {
  // A severity of zero or less counts as 2 for the confidence floor. The source "intrusion" must
  // stay in the trusted list, as it is the one BlockRule writes.
  return protection::Policy{
      .enabled = true,
      .allow_narrow_autonomous = true,
      .min_confidence = IntrusionSeverityConfidence(minimum_severity <= 0 ? 2 : minimum_severity),
      .default_ttl = hours(1),
      .max_ttl = hours(24),
      .require_evidence = true,
      .trusted_sources = {"pell", "operator", "security_feed", "intrusion"},
      .allowed_kinds = {"block_ip", "block_cidr", "block_domain"}};
}

// Changes nothing in `state`: the caller applies the plan and then takes over its keys and blocks.
// An alert must pass both the intrusion gate and the protection policy before any element is
// planned.
IntrusionProtectionPlan PlanIntrusionProtection(const std::vector<intrusion::Alert>& alerts,
                                                const IntrusionProtectionState& state,
                                                base::Time now, const IntrusionGate& gate) {
  const protection::Policy policy = IntrusionProtectionPolicy(gate.MinimumSeverity());
  IntrusionProtectionPlan plan;
  // Elements claimed by earlier alerts of this pass. `state` stays as it was during the loop, so
  // IsActive alone would let two new alerts on one address plan the same element twice.
  std::map<std::string, std::unordered_set<std::string>> planned;
  for (const intrusion::Alert& alert : alerts) {
    const std::string key = IntrusionAlertKey(alert);
    // The key and time tests come before the gate, so known alerts are not judged again.
    if (key.empty() || state.IsProcessed(key) || state.IsStale(alert.timestamp)) continue;
    const IntrusionGateDecision decision = gate.Evaluate(now, alert);
    // The target test also guards BlockRule, which reads the target unchecked.
    if (decision.action != kIntrusionGateBlock || !decision.target) continue;
    const protection::Rule rule = BlockRule(alert, key, decision, now);
    const protection::Decision verdict = protection::Evaluate(now, rule, policy);
    // A refused alert leaves no key in the plan, so a later pass that still reads it can judge it
    // anew.
    if (verdict.status != protection::kStatusAccepted) continue;
    bool added = false;
    for (const protection::Operation& op : verdict.operations) {
      if (op.plane != protection::kPlaneNftables || op.action != protection::kActionAddElement) {
        continue;
      }
      for (const std::string& element : op.elements) {
        // The insert both tests and claims the element. It runs only when the element is not
        // active, so `planned` holds just what this pass adds.
        if (state.IsActive(op.set, element) || !planned[op.set].insert(element).second) continue;
        plan.updates[op.set].push_back(element);
        added = true;
        // The block and the record both need an end time, so an element without one goes into the
        // updates alone.
        if (!op.expires_at) continue;
        // The end comes from the operation the protection gate returned, not from the intrusion
        // gate's decision.
        plan.active[op.set][element] = ActiveProtectionBlock{*op.expires_at, key};
        plan.records.push_back(store::ProtectionBlockRecord{.set_name = op.set,
                                                            .element = element,
                                                            .source_ref = key,
                                                            .reason = rule.reason,
                                                            .created_at = now,
                                                            .expires_at = *op.expires_at,
                                                            .updated_at = now});
      }
    }
    // Added once per alert, however many elements it gave.
    if (added) plan.processed.push_back(key);
  }
  SortLists(plan.updates);
  return plan;
}

std::string IntrusionAlertKey(const intrusion::Alert& alert) {
  const std::string_view id = base::TrimSpace(alert.id);
  if (!id.empty()) return std::string(id);
  return base::Sprintf("%s|%d|%s|%s|%d|%s|%d", base::FormatRFC3339Nano(alert.timestamp.UTC()),
                       alert.signature_id, alert.signature, alert.src_ip, alert.src_port,
                       alert.dest_ip, alert.dest_port);
}

// The patterns must be in lower case, as the text is lowered first. The overlap message needs its
// own entry because "existing" does not contain "exists"; nor does "does not exist", so that text
// is not taken for a present element.
bool IsExistingProtectionElementError(const base::Error& err) {
  const std::string lower = base::ToLower(err.Text());
  return base::ContainsAny(
      lower, {"file exists", "already exists", "exists", "interval overlaps with an existing one"});
}

bool IsMissingProtectionElementError(const base::Error& err) {
  const std::string lower = base::ToLower(err.Text());
  return base::ContainsAny(lower,
                           {"no such file or directory", "no such element", "does not exist"});
}

std::string IntrusionProtectionGateAuditSummary(size_t added, size_t expired) {
  // The case with both counts has to come first, or the next test would report the additions and
  // drop the expiries.
  if (added > 0 && expired > 0) {
    return base::Sprintf(
        "intrusion protection gate added %d and expired %d dynamic firewall block(s)", added,
        expired);
  }
  if (added > 0) {
    return base::Sprintf("intrusion protection gate added %d dynamic firewall block(s)", added);
  }
  if (expired > 0) {
    return base::Sprintf("intrusion protection gate expired %d dynamic firewall block(s)", expired);
  }
  return "intrusion protection gate checked without firewall changes";
}

std::string IntrusionProtectionGateLiftedAuditSummary(size_t lifted) {
  return base::Sprintf(
      "intrusion protection gate lifted %d dynamic firewall block(s) that cover a protected "
      "address",
      lifted);
}

// Trimming serves only the test for blanks; the reference is returned as stored, so it still
// equals the key it was saved under. Order and duplicates are kept.
std::vector<std::string> ProtectionBlockRecordsToSourceRefs(
    const std::vector<store::ProtectionBlockRecord>& records) {
  std::vector<std::string> out;
  for (const store::ProtectionBlockRecord& r : records) {
    if (!base::TrimSpace(r.source_ref).empty()) out.push_back(r.source_ref);
  }
  return out;
}

// Does not remove duplicates: two records with the same set and element list it twice, and
// CountElements then counts both.
ProtectionElements ProtectionBlockRecordsToUpdates(
    const std::vector<store::ProtectionBlockRecord>& records) {
  ProtectionElements out;
  for (const store::ProtectionBlockRecord& r : records) {
    if (!r.set_name.empty() && !r.element.empty()) out[r.set_name].push_back(r.element);
  }
  SortLists(out);
  return out;
}

size_t CountElements(const ProtectionElements& elements) {
  size_t n = 0;
  for (const auto& [set, list] : elements) n += list.size();
  return n;
}

}  // namespace corvane::service
