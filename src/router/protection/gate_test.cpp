/*
 * Checks Evaluate from the outside, through the decision, its operation and its world fact. Most
 * cases start from one rule and one policy that together are accepted, then change a field or two,
 * so a different outcome can be traced to that change. One table covers the status and reason of
 * the gate's tests, another the exact operation for each sort of target, and a third the refused
 * domains. The last test follows a single rule through text clean-up, identifiers and fact. The
 * evaluation time is fixed, which makes expiry texts exact.
 */
#include "router/protection/gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "world/normalize.h"

namespace corvane::protection {
namespace {

using std::chrono::hours;

const base::Time kNow = base::Time::FromUnix(1'767'225'600);  // 2026-01-01T00:00:00Z

// Permits the four kinds with a minimum confidence of 0.9, below the 0.97 that IPRule asks with.
// "Security-Feed" and "quarantine-device" match only because the gate turns policy lists into
// tokens too.
Policy OpenPolicy() {
  return Policy{.enabled = true,
                .allow_narrow_autonomous = true,
                .min_confidence = 0.9,
                .default_ttl = hours(1),
                .max_ttl = hours(24),
                .require_evidence = true,
                .trusted_sources = {"intrusion", "Security-Feed"},
                .allowed_kinds = {"block_ip", "block_cidr", "block_domain", "quarantine-device"}};
}

// Accepted under OpenPolicy when the target is a good address. Evidence is empty, so the source
// reference alone meets the policy's evidence requirement; a test that clears it must supply
// evidence to stay accepted.
Rule IPRule(std::string target) {
  return Rule{.id = {},
              .kind = "block_ip",
              .target = std::move(target),
              .source = "intrusion",
              .source_ref = "suricata-0001",
              .reason = "ET SCAN probe",
              .confidence = 0.97,
              .evidence = {},
              .authority = {},
              .requested_at = {},
              .expires_at = std::nullopt};
}

// Each case edits a fresh rule and policy. Reasons are compared in full, so a case also proves
// which test stopped the rule, not just that one did.
TEST(Evaluate, StatusAndReasonOfEachTest) {
  struct Case {
    std::string name;
    std::function<void(Rule&, Policy&)> change;
    std::string status;
    std::string reason;
    // Read only for accepted cases, where "block_cidr" asks for a further check of the operation's
    // element.
    std::string kind = "block_ip";  // the classified kind of the accepted operation's target
  };
  const std::vector<Case> cases = {
      {"accepted host", [](Rule&, Policy&) {}, "accepted",
       "high-confidence protection rule accepted for immediate enforcement"},
      {"a prefix asked as an address is a block_cidr",
       [](Rule& r, Policy& p) {
         // The rule still says block_ip, but a /24 is classified as block_cidr, which this
         // narrowed list no longer holds.
         r.target = "198.51.100.0/24";
         p.allowed_kinds = {"block_ip"};
       },
       "held", "rule kind is not allowed by protection gate policy"},
      {"host bits", [](Rule& r, Policy&) { r.target = "198.51.100.7/24"; }, "rejected",
       "CIDR target must have host bits set to zero"},
      {"default route", [](Rule& r, Policy&) { r.target = "0.0.0.0/0"; }, "rejected",
       "IP target must not be a default route"},
      {"multicast", [](Rule& r, Policy&) { r.target = "224.0.0.1"; }, "rejected",
       "IP target must not be multicast"},
      {"unspecified", [](Rule& r, Policy&) { r.target = "::"; }, "rejected",
       "IP target must not be unspecified"},
      {"empty target", [](Rule& r, Policy&) { r.target = "  "; }, "rejected",
       "IP target is required"},
      {"not an address", [](Rule& r, Policy&) { r.target = "host.example"; }, "rejected",
       "IP target must be an IP address or CIDR prefix"},
      {"unknown kind", [](Rule& r, Policy&) { r.kind = " Block-Port "; }, "rejected",
       R"(unsupported protection rule kind "block_port")"},
      {"device without id",
       [](Rule& r, Policy&) {
         r.kind = "quarantine_device";
         // Nothing is left of this text once it is normalised as a device identifier, so it counts
         // as missing.
         r.target = "--";
       },
       "rejected", "device ID is required"},
      {"kind and source as tokens",
       [](Rule& r, Policy&) {
         r.kind = "Block-IP";
         // Becomes "security_feed", the same token as the policy's "Security-Feed".
         r.source = " security-feed";
       },
       "accepted", "high-confidence protection rule accepted for immediate enforcement"},
      {"disabled policy holds a good rule", [](Rule&, Policy& p) { p.enabled = false; }, "held",
       "protection gate policy is disabled"},
      {"disabled policy still rejects a bad target",
       [](Rule& r, Policy& p) {
         // Two faults at once: the target is judged before the policy switch, so the outcome is
         // rejected, not held.
         p.enabled = false;
         r.target = "224.0.0.1";
       },
       "rejected", "IP target must not be multicast"},
      {"no narrow autonomy", [](Rule&, Policy& p) { p.allow_narrow_autonomous = false; }, "held",
       "narrow autonomous protection is not enabled"},
      {"untrusted source", [](Rule& r, Policy&) { r.source = "pell"; }, "held",
       "rule source is not trusted by protection gate policy"},
      {"no evidence and no source ref", [](Rule& r, Policy&) { r.source_ref = " \t"; }, "held",
       "protection gate policy requires evidence"},
      {"evidence instead of a source ref",
       [](Rule& r, Policy&) {
         r.source_ref.clear();
         // Takes the place of the cleared source reference, showing that either one is enough.
         r.evidence = {"Intrusion-Alert:x"};
       },
       "accepted", "high-confidence protection rule accepted for immediate enforcement"},
      {"confidence below",
       [](Rule& r, Policy& p) {
         // Would pass OpenPolicy's 0.9; the raised minimum of 0.97 is what holds it.
         r.confidence = 0.95;
         p.min_confidence = 0.97;
       },
       "held", "confidence 0.950 is below required 0.970"},
      {"default minimum confidence",
       [](Rule& r, Policy& p) {
         r.confidence = 0.949;
         // Zero selects the default of 0.95, which 0.949 just misses. Taken literally, a zero
         // minimum would let the rule through.
         p.min_confidence = 0;
       },
       "held", "confidence 0.949 is below required 0.950"},
      {"expiry at the evaluation time", [](Rule& r, Policy&) { r.expires_at = kNow; }, "rejected",
       "rule already expired"},
      {"a zero expiry is present and past", [](Rule& r, Policy&) { r.expires_at = base::Time(); },
       "rejected", "rule already expired"},
      {"prefix accepted as block_cidr", [](Rule& r, Policy&) { r.target = "198.51.100.0/24"; },
       "accepted", "high-confidence protection rule accepted for immediate enforcement",
       "block_cidr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's edits cannot leak into the next.
    Rule rule = IPRule("203.0.113.9");
    Policy policy = OpenPolicy();
    c.change(rule, policy);
    const Decision d = Evaluate(kNow, rule, policy);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.reason, c.reason);
    // Held and rejected decisions carry the same authority; only acceptance raises it.
    EXPECT_EQ(d.authority, c.status == "accepted" ? "apply_narrow_autonomous" : "request_approval");
    ASSERT_EQ(d.operations.size(), c.status == "accepted" ? 1U : 0U);
    EXPECT_EQ(d.fact.kind, "world.security.protection_gate." + c.status);
    EXPECT_EQ(d.fact.severity, c.status == "held" ? "notice" : "warning");
    if (c.status == "accepted") {
      // The label keeps the kind that was asked for, in token form. It stays "block_ip" even for
      // the accepted /24, whose target is classified as block_cidr.
      EXPECT_EQ(d.fact.labels.at("rule_kind"), "block_ip");
    }
    if (c.status == "accepted" && c.kind == "block_cidr") {
      EXPECT_EQ(d.operations[0].elements, std::vector<std::string>{"198.51.100.0/24"});
    }
  }
}

// Compares whole operations as JSON, so a stray field fails as well as a wrong one. Address
// targets fill the set and elements, domains and devices fill the value, and the unused fields are
// left out of the text.
TEST(Evaluate, OperationsByTargetWithTheirLifetime) {
  struct Case {
    std::string name;
    Rule rule;
    std::string operation;  // JSON
  };
  // Changes only the kind, target and expiry of the usual rule. Passing no expiry leaves the
  // lifetime to the policy's default of one hour.
  auto with = [](std::string kind, std::string target, std::optional<base::Time> expires) {
    Rule r = IPRule(std::move(target));
    r.kind = std::move(kind);
    r.expires_at = expires;
    return r;
  };
  // The expected expiries follow from a start at midnight on 1 January: no expiry gives 01:00, a
  // requested 48 h is cut to 24 h and ends at midnight on 2 January, and a requested 6 h is kept.
  // A bare host asked as block_cidr still becomes a /32.
  const std::vector<Case> cases = {
      {"host, default lifetime", with("block_cidr", " 203.0.113.9 ", std::nullopt),
       R"({"plane":"nftables","action":"add_element","set":"protection_block_v4",)"
       R"("elements":["203.0.113.9/32"],"expires_at":"2026-01-01T01:00:00Z"})"},
      {"IPv6 host, zone dropped, 48 h cut to 24 h",
       with("block_ip", "fe80::7%eth0", kNow.Add(hours(48))),
       R"({"plane":"nftables","action":"add_element","set":"protection_block_v6",)"
       R"("elements":["fe80::7/128"],"expires_at":"2026-01-02T00:00:00Z"})"},
      {"own expiry within the longest", with("block_ip", "2001:db8::/48", kNow.Add(hours(6))),
       R"({"plane":"nftables","action":"add_element","set":"protection_block_v6",)"
       R"("elements":["2001:db8::/48"],"expires_at":"2026-01-01T06:00:00Z"})"},
      {"domain", with("block_domain", " Example.COM. ", std::nullopt),
       R"({"plane":"dns","action":"block_domain","value":"example.com",)"
       R"("expires_at":"2026-01-01T01:00:00Z"})"},
      {"device", with("quarantine_device", "AA:BB:CC:00:11:22", std::nullopt),
       R"({"plane":"device","action":"quarantine","value":"aa-bb-cc-00-11-22",)"
       R"("expires_at":"2026-01-01T01:00:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decision d = Evaluate(kNow, c.rule, OpenPolicy());
    // Stops before operations[0] is read and prints the reason, which names the test that failed.
    ASSERT_EQ(d.status, "accepted") << d.reason;
    ASSERT_EQ(d.operations.size(), 1U);
    EXPECT_EQ(json::Encode(d.operations[0]), c.operation);
  }
}

TEST(Evaluate, DomainTargetsAreRefusedWithTheirReason) {
  struct Case {
    std::string target, reason;
  };
  // "." is empty once its trailing dot is dropped. The label of 64 letters is one over the DNS
  // limit of 63. "a..example" has an empty label in the middle, which is not dropped the way a
  // trailing dot is.
  const std::vector<Case> cases = {
      {".", "domain target is required"},
      {"a.example/x", "domain target must be a plain domain name"},
      {"*.example.com", "domain target must be a plain domain name"},
      {"a b.example", "domain target must be a plain domain name"},
      {"192.0.2.1", "domain target must not be an IP address"},
      {"localhost", "domain target must contain at least two labels"},
      {"a_b.example.com", "domain target contains an invalid label"},
      {"a..example", "domain target contains an invalid label"},
      {"-a.example", "domain target contains an invalid label"},
      {std::string(64, 'a') + ".example", "domain target contains an invalid label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Rule rule = IPRule(c.target);
    // Only the kind changes; the policy allows block_domain, so the refusal comes from the target
    // itself.
    rule.kind = "block_domain";
    const Decision d = Evaluate(kNow, rule, OpenPolicy());
    EXPECT_EQ(d.status, "rejected");
    EXPECT_EQ(d.reason, c.reason);
    // Without a target the fact is about the gate itself.
    EXPECT_EQ(d.fact.subject.id, "policy:protection-gate");
    // The label is absent from the finished fact, not present with an empty value.
    EXPECT_EQ(d.fact.labels.count("target"), 0U);
  }
}

// Follows one accepted rule from untidy input to its finished fact, then evaluates it again to
// show which inputs the identifiers depend on.
TEST(Evaluate, SummaryFactAndStableIdentifiers) {
  Rule rule = IPRule("203.0.113.9");
  rule.reason = " ET SCAN\tprobe\n from   outside ";
  // The first two become the same token, "intrusion_alert:k", and the blank one is dropped, so a
  // single entry remains.
  rule.evidence = {"Intrusion-Alert:K", "intrusion-alert:k", " "};
  rule.authority = "Apply Narrow Autonomous";
  // The same instant as kNow expressed in another zone. The identifiers match those of the later
  // call with plain kNow, so the zone of the caller's time must not leak into them.
  const Decision d = Evaluate(kNow.In(3600), rule, OpenPolicy());
  EXPECT_EQ(d.audit_summary,
            "protection gate accepted 203.0.113.9/32 from intrusion: ET SCAN probe from outside "
            "(apply_narrow_autonomous)");
  EXPECT_EQ(d.rule.reason, "ET SCAN probe from outside");
  EXPECT_EQ(d.rule.evidence, std::vector<std::string>{"intrusion_alert:k"});
  EXPECT_EQ(d.rule.authority, "apply_narrow_autonomous");
  // The rule gave no request time, so it takes the evaluation time.
  EXPECT_EQ(d.rule.requested_at, kNow);
  EXPECT_TRUE(d.rule.id.starts_with("protection-rule-")) << d.rule.id;
  EXPECT_TRUE(d.id.starts_with("protection-decision-")) << d.id;

  const world::Fact& f = d.fact;
  EXPECT_TRUE(f.id.starts_with("world-fact-")) << f.id;
  EXPECT_EQ(f.family, "world.security");
  EXPECT_EQ(f.confidence, "observed");
  EXPECT_EQ(f.at, kNow);
  EXPECT_EQ(f.observed_at, kNow);
  EXPECT_EQ(f.source.system, "protection_gate");
  EXPECT_EQ(f.source.kind, "intrusion");
  EXPECT_EQ(f.source.id, "suricata-0001");
  // The subject is built from the canonical target with its /32, not from the bare address in the
  // rule.
  EXPECT_EQ(f.subject, world::NewSubject("firewall_flow", "203.0.113.9/32",
                                         "Protection target 203.0.113.9/32"));
  EXPECT_EQ(f.summary, d.audit_summary);
  EXPECT_EQ(f.features.at("confidence"), world::FeatureValue(0.97));
  EXPECT_EQ(f.features.at("operations"), world::FeatureValue(1));
  const world::LabelMap labels = {{"status", "accepted"},  {"authority", "apply_narrow_autonomous"},
                                  {"rule_id", d.rule.id},  {"rule_kind", "block_ip"},
                                  {"source", "intrusion"}, {"target", "203.0.113.9/32"},
                                  {"reason", d.reason}};
  // Compares the whole map, so a label added to the fact must be added here as well.
  EXPECT_EQ(f.labels, labels);
  EXPECT_EQ(f.provenance.origin, "protection_gate");
  EXPECT_EQ(f.provenance.generated_by, "internal/router/protection.Evaluate");
  EXPECT_EQ(f.redaction, "training_safe");
  ASSERT_TRUE(f.replay.has_value());
  EXPECT_EQ(f.replay->input_hash, d.rule.id);
  // Normalising a finished fact again must change nothing.
  EXPECT_EQ(world::NormalizeFact(f), f);

  // The same request at the same time: the same identifiers; another time: others.
  const Decision again = Evaluate(kNow, rule, OpenPolicy());
  EXPECT_EQ(again.rule.id, d.rule.id);
  EXPECT_EQ(again.id, d.id);
  EXPECT_EQ(again.fact.id, d.fact.id);
  // One nanosecond is enough to change both identifiers: the decision's includes the evaluation
  // time, and the rule's includes the request time, which defaults to it.
  const Decision later = Evaluate(kNow.Add(std::chrono::nanoseconds(1)), rule, OpenPolicy());
  EXPECT_NE(later.rule.id, d.rule.id);
  EXPECT_NE(later.id, d.id);
  // A given id is kept in identifier form; the summary falls back on the decision's reason.
  rule.id = " Rule One ";
  // With no reason of its own, the rule's summary must show the decision's reason instead.
  rule.reason.clear();
  const Decision named = Evaluate(kNow, rule, OpenPolicy());
  // A given identifier is trimmed, lower-cased and joined with a hyphen, not replaced by a derived
  // one.
  EXPECT_EQ(named.rule.id, "rule-one");
  EXPECT_EQ(named.audit_summary,
            "protection gate accepted 203.0.113.9/32 from intrusion: high-confidence protection "
            "rule accepted for immediate enforcement (apply_narrow_autonomous)");
}

}  // namespace
}  // namespace corvane::protection
