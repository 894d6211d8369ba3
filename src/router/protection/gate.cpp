/*
 * Turns a requested protection rule into a decision: accepted with one operation, held for
 * approval, or rejected. Evaluate normalises the time, policy and rule, has the target classified,
 * then lets Judge run its tests in a fixed order. The audit line is built from the judged
 * decision, and the world fact from both, so these steps cannot be swapped. Identifiers are
 * derived from normalised fields, which lets differently spelled but equal requests share them.
 */
#include "router/protection/gate.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "router/protection/detail/target.h"
#include "world/hash.h"
#include "world/normalize.h"
#include "world/text.h"
#include "world/vocabulary.h"

namespace corvane::protection {
namespace {

constexpr double kDefaultMinConfidence = 0.95;
constexpr std::chrono::nanoseconds kDefaultTTL = std::chrono::hours(1);
constexpr std::chrono::nanoseconds kDefaultMaxTTL = std::chrono::hours(24);
constexpr std::string_view kAuthorityAutonomous = "apply_narrow_autonomous";
constexpr std::string_view kAuthorityApproval = "request_approval";

// Brings words to one spelling, so " Block-IP" and "block_ip" compare equal.
std::string NormalizeToken(std::string_view text) {
  std::string out = base::ToLower(base::TrimSpace(text));
  std::replace(out.begin(), out.end(), '-', '_');
  return out;
}

// Returns tokens sorted and without duplicates or blanks; Contains depends on that order.
std::vector<std::string> NormalizeStringSet(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const std::string& value : values) {
    std::string token = NormalizeToken(value);
    if (!token.empty()) out.push_back(std::move(token));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Needs a list from NormalizeStringSet: a binary search over unsorted values could miss one that
// is there.
bool Contains(const std::vector<std::string>& sorted, std::string_view value) {
  return std::binary_search(sorted.begin(), sorted.end(), value);
}

// Tabs and line ends as blanks, runs of blanks as one, none at either end.
std::string SanitizeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : base::TrimSpace(text)) {
    // Converted before the run test below, so a line end followed by a blank counts as one run:
    // "probe\n from" becomes "probe from".
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

// A zero time is passed through untouched, so the IsZero test in NormalizeRule still recognises a
// missing request time.
base::Time NormalizeTime(base::Time t) { return t.IsZero() ? t : t.UTC(); }

std::string TimeText(base::Time t) { return base::FormatRFC3339Nano(t.UTC()); }

Policy NormalizePolicy(Policy policy) {
  if (policy.min_confidence <= 0) policy.min_confidence = kDefaultMinConfidence;
  if (policy.default_ttl <= std::chrono::nanoseconds::zero()) policy.default_ttl = kDefaultTTL;
  if (policy.max_ttl <= std::chrono::nanoseconds::zero()) policy.max_ttl = kDefaultMaxTTL;
  policy.trusted_sources = NormalizeStringSet(policy.trusted_sources);
  policy.allowed_kinds = NormalizeStringSet(policy.allowed_kinds);
  return policy;
}

// The other fields are normalised before the identifier is derived from them. A rule without a
// request time takes `now`, so the same request evaluated at another moment gets another derived
// identifier.
Rule NormalizeRule(base::Time now, Rule rule) {
  rule.kind = NormalizeToken(rule.kind);
  rule.source = NormalizeToken(rule.source);
  rule.target = std::string(base::TrimSpace(rule.target));
  rule.source_ref = SanitizeText(rule.source_ref);
  rule.reason = SanitizeText(rule.reason);
  rule.authority = world::NormalizeAuthority(rule.authority);
  rule.evidence = NormalizeStringSet(rule.evidence);
  rule.requested_at = NormalizeTime(rule.requested_at);
  if (rule.requested_at.IsZero()) rule.requested_at = now;
  if (base::TrimSpace(rule.id).empty()) {
    rule.id = world::StableID("protection-rule",
                              {rule.source, rule.kind, rule.target, TimeText(rule.requested_at)});
  } else {
    rule.id = world::NormalizeID(rule.id);
  }
  // A zero expiry stays present rather than being treated as absent, so Judge sees it as long
  // past.
  if (rule.expires_at) rule.expires_at = NormalizeTime(*rule.expires_at);
  return rule;
}

// The first test that fails sets the outcome; outcomes other than a bad target or a past
// expiry keep the rule held for approval.
void Judge(base::Time now, const Policy& policy,
           const std::expected<detail::Target, base::Error>& target, Decision& d) {
  // Sets the reason alone; the held status and approval authority were already put in place by
  // Evaluate.
  auto hold = [&d](std::string reason) { d.reason = std::move(reason); };
  // Must come first, because later tests read the target. It also means a bad target is rejected
  // even when the policy is disabled.
  if (!target) {
    d.status = std::string(kStatusRejected);
    d.reason = target.error().Text();
    return;
  }
  if (!policy.enabled) return hold("protection gate policy is disabled");
  if (!policy.allow_narrow_autonomous) return hold("narrow autonomous protection is not enabled");
  if (!Contains(policy.allowed_kinds, target->kind)) {
    return hold("rule kind is not allowed by protection gate policy");
  }
  if (!Contains(policy.trusted_sources, d.rule.source)) {
    return hold("rule source is not trusted by protection gate policy");
  }
  // Either evidence or a source reference is enough. Both are already normalised, so one made of
  // blanks counts as empty.
  if (policy.require_evidence && d.rule.evidence.empty() && d.rule.source_ref.empty()) {
    return hold("protection gate policy requires evidence");
  }
  // Confidence equal to the minimum passes.
  if (d.rule.confidence < policy.min_confidence) {
    return hold(fmt::format("confidence {:.3f} is below required {:.3f}", d.rule.confidence,
                            policy.min_confidence));
  }
  // An expiry equal to `now` counts as expired. The tests above go first, so an expired rule from
  // an untrusted source is held, not rejected.
  if (d.rule.expires_at && !d.rule.expires_at->After(now)) {
    d.status = std::string(kStatusRejected);
    d.reason = "rule already expired";
    return;
  }
  d.status = std::string(kStatusAccepted);
  d.authority = std::string(kAuthorityAutonomous);
  d.reason = "high-confidence protection rule accepted for immediate enforcement";
  Operation op = target->operation;
  // The rule's own expiry wins over the default lifetime, and the longest lifetime caps either
  // one: a request for 48 h under a 24 h limit ends at now + 24 h.
  op.expires_at = d.rule.expires_at;
  if (!op.expires_at) op.expires_at = now.Add(policy.default_ttl);
  const base::Time longest = now.Add(policy.max_ttl);
  if (op.expires_at->After(longest)) op.expires_at = longest;
  d.operations.push_back(std::move(op));
}

std::string AuditSummary(const Decision& d) {
  std::string target = d.rule.target;
  if (!d.operations.empty()) {
    const Operation& op = d.operations.front();
    if (!op.value.empty()) {
      target = op.value;
    } else if (!op.elements.empty()) {
      target = op.elements.front();
    }
  }
  const std::string& why = base::TrimSpace(d.rule.reason).empty() ? d.reason : d.rule.reason;
  return base::Sprintf("protection gate %s %s from %s: %s (%s)", d.status, target, d.rule.source,
                       why, d.authority);
}

// Copies the status, audit summary and operation count out of the decision, so it must run after
// those are final.
world::Fact DecisionWorldFact(base::Time now, const Decision& d,
                              const std::expected<detail::Target, base::Error>& target) {
  world::Fact f;
  f.id = world::StableID("world-fact", {"protection-gate", d.id});
  f.world_version = world::kWorldVersion;
  f.family = "world.security";
  f.kind = "world.security.protection_gate." + d.status;
  f.severity = d.status == kStatusHeld ? "notice" : "warning";
  f.confidence = "observed";
  f.at = now;
  f.observed_at = now;
  f.source = {
      .system = "protection_gate", .package = {}, .kind = d.rule.source, .id = d.rule.source_ref};
  // With no usable target the fact is about the gate itself, and its target label is empty.
  f.subject =
      target ? target->subject : world::NewSubject("policy", "protection-gate", "Protection Gate");
  f.summary = d.audit_summary;
  f.features = {{"confidence", d.rule.confidence},
                {"operations", static_cast<int64_t>(d.operations.size())}};
  f.labels = {{"status", d.status},      {"authority", d.authority},
              {"rule_id", d.rule.id},    {"rule_kind", d.rule.kind},
              {"source", d.rule.source}, {"target", target ? target->target : ""},
              {"reason", d.reason}};
  f.provenance = {.origin = "protection_gate",
                  .generated_by = "internal/router/protection.Evaluate",
                  .router_sources = {},
                  .world_version = std::string(world::kWorldVersion)};
  f.redaction = std::string(world::kRedactionTrainingSafe);
  f.replay =
      world::ReplayRef{.fixture = {}, .input_hash = d.rule.id, .expected_hash = {}, .notes = {}};
  return world::NormalizeFact(f);
}

}  // namespace

Decision Evaluate(base::Time now, const Rule& rule, const Policy& policy) {
  now = NormalizeTime(now);
  const Policy p = NormalizePolicy(policy);
  Decision d;
  d.rule = NormalizeRule(now, rule);
  const auto target = detail::NormalizeTarget(d.rule);
  // `now` is part of this identifier, so judging one rule again at a later time gives a new
  // decision even when the rule's own identifier is fixed.
  d.id = world::StableID("protection-decision",
                         {d.rule.id, d.rule.kind, d.rule.target, TimeText(now)});
  // The starting state is held; Judge changes it only on acceptance or rejection.
  d.status = std::string(kStatusHeld);
  d.authority = std::string(kAuthorityApproval);
  Judge(now, p, target, d);
  d.audit_summary = AuditSummary(d);
  d.fact = DecisionWorldFact(now, d, target);
  return d;
}

}  // namespace corvane::protection
