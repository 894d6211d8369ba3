/*
 * Exercises the gate through its public functions, with the configuration of IntrusionTestConfig
 * and fixed host addresses. The main table pairs an alert, and where needed a change to the
 * configuration, with the decision expected; its loop builds a new configuration and gate for each
 * case and then asks again through EvaluateIntrusionGate. Want holds the expected fields, filled
 * in by Block and None. Smaller tables cover the SID reader, the category words and the
 * classifier's answers for prefixes, where the order of tests and the edges of matching count.
 */
#include "router/service/intrusion/gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/normalize.h"
#include "router/service/intrusion/intrusion_fixture_test.h"

namespace corvane::service {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The alert builder stamps alerts relative to this instant and Evaluate gets it as now, so results
// do not depend on the real clock.
const base::Time kNow = base::Time::FromUnix(1'767'225'600);  // 2026-01-01T00:00:00Z

// Takes the value without a check, so it is only for literals known to parse.
netaddr::Addr A(std::string_view text) { return netaddr::ParseAddr(text).value(); }

// The host's addresses beside the configuration's: the router's IPv6 WAN address and a
// link-local one, and the WAN gateway.
const std::vector<netaddr::Addr> kRouter = {A("2001:db8:1::1"), A("fe80::1")};
const std::vector<netaddr::Addr> kGateways = {A("198.51.100.1")};

// Builds an alert that passes the gate's checks on time and severity: it is stamped one second
// before kNow, and severity 2 is the highest number the table's rows accept. The SID is not that
// of a custom rule, so the source class comes from the texts. A case then states only what it is
// about.
intrusion::Alert Alert(std::string signature, std::string category, std::string src,
                       std::string dst, int64_t severity = 2) {
  intrusion::Alert a;
  a.id = "suricata-00000001";
  a.timestamp = kNow.Add(-std::chrono::seconds(1));
  a.signature_id = 2000001;
  a.signature = std::move(signature);
  a.category = std::move(category);
  a.severity = severity;
  a.src_ip = std::move(src);
  a.dest_ip = std::move(dst);
  return a;
}

// The order of these in a call sets the direction: kLanHost to kOutside is lan_to_wan, kOutside to
// kLanHost is wan_to_lan and kOutside to kRouterWan is wan_to_router. kRouterWan is not in
// kRouter, so recognising it shows that the configuration's own interface addresses are read.
constexpr const char* kLanHost = "192.168.10.20";
constexpr const char* kOutside = "203.0.113.9";
constexpr const char* kRouterWan = "198.51.100.2";

// The texts are chosen for the words the gate looks for. After lower-casing, this one holds
// "sslbl" and "ja3", which together give the class sslbl-ja3, while either word alone gives the
// category malware.
const char* const kJa3 = "SSLBL: Malicious JA3 SSL-Client Fingerprint detected (Tofsee)";
// Holds "sslbl" and "cert" but not "ja3", which would win because that class is tested first.
const char* const kCert = "SSLBL: Malicious SSL certificate detected (Dridex C&C)";
const char* const kMalwareCategory = "Malware Command and Control Activity Detected";
const char* const kEtMalware = "ET MALWARE Win32/Trojan CnC Beacon";
const char* const kTrojan = "A Network Trojan was detected";
const char* const kEtExploit = "ET EXPLOIT Apache Struts RCE";
// An exploit phrase by itself, so the category is exploit even with a signature such as "LOCAL
// admin probe" that holds no such word.
const char* const kAdminGain = "Attempted Administrator Privilege Gain";
const char* const kEtScan = "ET SCAN Suspicious inbound to MSSQL port 1433";
// Also a scan phrase, so it agrees with kEtScan on the category.
const char* const kInfoLeak = "Attempted Information Leak";

// The decision expected, with defaults for a declined alert of severity 2. The target is compared
// as text, with an empty string for a decision without one.
struct Want {
  std::string action = "none";
  std::string source, category, direction, reason;
  std::string target;  // the prefix text, empty for none
  std::chrono::nanoseconds ttl{0};
  double confidence = 0.97;
  std::string role = {};
};

// The change is applied before the gate is built, since the gate copies its settings then. Cases
// that leave it out run on the fixture's configuration as it is.
struct GateCase {
  std::string name;
  intrusion::Alert alert;
  Want want;
  std::function<void(config::Config&)> change = {};
};

// The values are placed by position and must follow the member order of Want, where the reason
// comes before the target. Seven of the nine are strings, so a swapped pair would still compile.
// The default confidence 0.97 is that of severity 2; a case of severity 1 passes 0.99.
Want Block(std::string source, std::string category, std::string direction, std::string target,
           std::chrono::nanoseconds ttl, std::string role, std::string reason,
           double confidence = 0.97) {
  return Want{"block",
              std::move(source),
              std::move(category),
              std::move(direction),
              std::move(reason),
              std::move(target),
              ttl,
              confidence,
              std::move(role)};
}

// A declined decision has no target, role or lifetime, even when a row matched and only its target
// was refused.
Want None(std::string source, std::string category, std::string direction, std::string reason,
          double confidence = 0.97) {
  return Want{"none",
              std::move(source),
              std::move(category),
              std::move(direction),
              std::move(reason),
              "",
              std::chrono::nanoseconds(0),
              confidence,
              ""};
}

// SID 77 belongs to the fixture's custom rule, as the cases that carry it expect the class custom;
// 78 belongs to none.
intrusion::Alert WithSid(intrusion::Alert a, int64_t sid) {
  a.signature_id = sid;
  return a;
}

// Places an alert on either side of the one-minute tolerance: 30 seconds ahead is still blocked, 2
// minutes ahead is not.
intrusion::Alert At(intrusion::Alert a, base::Time t) {
  a.timestamp = t;
  return a;
}

// Written out here instead of shared with the gate, so a change to its wording shows up as a
// failure and has to be made in both places.
const std::string kNoRow = "intrusion alert did not match an automatic gate block policy";
const std::string kNotEligible = "traffic direction is not eligible for automatic blocking";
const std::string kNoSource = "intrusion rule source is not enabled for automatic blocking";
const std::string kNoSafe = "gate policy matched but no safe external target was available";

// A case for one check must pass the checks before it, because the first failure sets the reason.
// The severity cases show both limits at work: under minimum severity 4, min(4, 2) = 2 lets
// severity 2 through, and under 1, min(1, 2) = 1 stops it.
TEST(IntrusionGate, EveryRowAndEveryReasonForNotBlocking) {
  // The number at the start of a name is the table row the case is for; row 8 has two cases
  // because its role external_peer picks the source inbound and the destination outbound. The
  // gateway cases get an eligible direction and fail only when the row's target is refused, hence
  // kNoSafe and not kNotEligible. The link-local case matches fe80::1%eth0 against the zoneless
  // fe80::1 of kRouter and expects a target without a zone.
  const std::vector<GateCase> cases = {
      // The eight rows.
      {"1 sslbl-ja3 outbound", Alert(kJa3, kMalwareCategory, kLanHost, kOutside, 1),
       Block("sslbl-ja3", "malware", "lan_to_wan", "203.0.113.9/32", hours(24), "destination",
             "SSLBL JA3 malware fingerprint matched outbound traffic", 0.99)},
      {"2 sslbl-tls-cert outbound", Alert(kCert, kMalwareCategory, kLanHost, kOutside),
       Block("sslbl-tls-cert", "malware", "lan_to_wan", "203.0.113.9/32", hours(24), "destination",
             "SSLBL malicious TLS certificate matched outbound traffic")},
      {"3 sslbl-ja3 inbound", Alert(kJa3, kMalwareCategory, kOutside, kLanHost),
       Block("sslbl-ja3", "malware", "wan_to_lan", "203.0.113.9/32", hours(6), "source",
             "SSLBL malware fingerprint matched inbound traffic")},
      {"4 sslbl-tls-cert to the router", Alert(kCert, kMalwareCategory, kOutside, kRouterWan),
       Block("sslbl-tls-cert", "malware", "wan_to_router", "203.0.113.9/32", hours(6), "source",
             "SSLBL malicious TLS certificate matched inbound traffic")},
      {"5 et-open client threat", Alert(kEtMalware, kTrojan, kLanHost, kOutside, 1),
       Block("et-open", "malware", "lan_to_wan", "203.0.113.9/32", hours(24), "destination",
             "ET Open high-confidence client threat matched outbound traffic", 0.99)},
      {"6 et-open inbound exploit", Alert(kEtExploit, kAdminGain, kOutside, kLanHost),
       Block("et-open", "exploit", "wan_to_lan", "203.0.113.9/32", hours(1), "source",
             "ET Open high-confidence inbound threat matched protected traffic")},
      {"7 et-open scan of the router", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan),
       Block("et-open", "scan", "wan_to_router", "203.0.113.9/32", minutes(15), "source",
             "ET Open inbound reconnaissance matched protected traffic")},
      {"8 custom rule by its SID, inbound",
       WithSid(Alert("LOCAL admin probe", kAdminGain, "203.0.113.50", kLanHost), 77),
       Block("custom", "exploit", "wan_to_lan", "203.0.113.50/32", hours(1), "external_peer",
             "enabled operator Suricata rule matched high-confidence protected traffic")},
      {"8 custom rule, outbound: the destination",
       WithSid(Alert("LOCAL beacon", "trojan activity", "10.8.0.5", kOutside), 77),
       Block("custom", "malware", "lan_to_wan", "203.0.113.9/32", hours(1), "external_peer",
             "enabled operator Suricata rule matched high-confidence protected traffic")},
      // Phishing is tested before malware.
      {"phish and trojan", Alert("ET PHISHING Trojan dropper landing", "", kLanHost, kOutside),
       Block("et-open", "phishing", "lan_to_wan", "203.0.113.9/32", hours(24), "destination",
             "ET Open high-confidence client threat matched outbound traffic")},
      // Addresses and directions.
      {"IPv4-mapped source judged as IPv4",
       Alert(kEtScan, kInfoLeak, " ::ffff:203.0.113.9 ", kRouterWan),
       Block("et-open", "scan", "wan_to_router", "203.0.113.9/32", minutes(15), "source",
             "ET Open inbound reconnaissance matched protected traffic")},
      {"IPv6 scan of the router's own address",
       Alert(kEtScan, kInfoLeak, "2001:db8:7::9", "2001:db8:1::1"),
       Block("et-open", "scan", "wan_to_router", "2001:db8:7::9/128", minutes(15), "source",
             "ET Open inbound reconnaissance matched protected traffic")},
      {"an address of the WAN subnet is outside",
       Alert(kEtScan, kInfoLeak, "198.51.100.77", kRouterWan),
       Block("et-open", "scan", "wan_to_router", "198.51.100.77/32", minutes(15), "source",
             "ET Open inbound reconnaissance matched protected traffic")},
      {"a private range no network covers is outside",
       Alert(kEtScan, kInfoLeak, "10.1.2.3", "10.8.0.7"),
       Block("et-open", "scan", "wan_to_lan", "10.1.2.3/32", minutes(15), "source",
             "ET Open inbound reconnaissance matched protected traffic")},
      {"a disabled WireGuard prefix is outside", Alert(kEtScan, kInfoLeak, "10.9.0.5", kLanHost),
       Block("et-open", "scan", "wan_to_lan", "10.9.0.5/32", minutes(15), "source",
             "ET Open inbound reconnaissance matched protected traffic")},
      {"traffic the router sends out", Alert(kEtMalware, kTrojan, kRouterWan, kOutside),
       Block("et-open", "malware", "lan_to_wan", "203.0.113.9/32", hours(24), "destination",
             "ET Open high-confidence client threat matched outbound traffic")},
      {"a zoned link-local router address is the router",
       Alert(kEtScan, kInfoLeak, "fe80::99%eth0", "fe80::1%eth0"),
       Block("et-open", "scan", "wan_to_router", "fe80::99/128", minutes(15), "source",
             "ET Open inbound reconnaissance matched protected traffic")},
      {"LAN to LAN", Alert(kEtScan, kInfoLeak, kLanHost, "192.168.10.30"),
       None("et-open", "scan", "internal", kNotEligible)},
      {"LAN to WireGuard", Alert(kEtScan, kInfoLeak, kLanHost, "10.8.0.7"),
       None("et-open", "scan", "internal", kNotEligible)},
      {"outside to outside", Alert(kEtScan, kInfoLeak, kOutside, "203.0.113.10"),
       None("et-open", "scan", "external", kNotEligible)},
      {"unparsable source", Alert(kEtScan, kInfoLeak, "not-an-ip", kRouterWan),
       None("et-open", "scan", "unknown", kNotEligible)},
      {"missing destination", Alert(kEtScan, kInfoLeak, kOutside, ""),
       None("et-open", "scan", "unknown", kNotEligible)},
      {"a prefix is no address", Alert(kEtScan, kInfoLeak, "203.0.113.0/24", kRouterWan),
       None("et-open", "scan", "unknown", kNotEligible)},
      {"unspecified source", Alert(kEtScan, kInfoLeak, "0.0.0.0", kRouterWan),
       None("et-open", "scan", "unknown", kNotEligible)},
      {"mapped unspecified source", Alert(kEtScan, kInfoLeak, "::ffff:0.0.0.0", kRouterWan),
       None("et-open", "scan", "unknown", kNotEligible)},
      {"multicast destination", Alert(kEtScan, kInfoLeak, kOutside, "224.0.0.251"),
       None("et-open", "scan", "unknown", kNotEligible)},
      // The targets the gate never blocks.
      {"a scan from the route gateway", Alert(kEtScan, kInfoLeak, "198.51.100.1", kRouterWan),
       None("et-open", "scan", "wan_to_router", kNoSafe)},
      {"a LAN client talking to the gateway", Alert(kEtMalware, kTrojan, kLanHost, "198.51.100.1"),
       None("et-open", "malware", "lan_to_wan", kNoSafe)},
      // Severity.
      {"severity 3 matches no row", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan, 3),
       None("et-open", "scan", "wan_to_router", kNoRow, 0.90)},
      {"severity 2 under minimum severity 1", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan),
       None("et-open", "scan", "wan_to_router", kNoRow),
       [](config::Config& c) { c.security.intrusion.response_policy.minimum_severity = 1; }},
      {"severity 1 under minimum severity 1", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan, 1),
       Block("et-open", "scan", "wan_to_router", "203.0.113.9/32", minutes(15), "source",
             "ET Open inbound reconnaissance matched protected traffic", 0.99),
       [](config::Config& c) { c.security.intrusion.response_policy.minimum_severity = 1; }},
      {"severity 2 under minimum severity 4", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan),
       Block("et-open", "scan", "wan_to_router", "203.0.113.9/32", minutes(15), "source",
             "ET Open inbound reconnaissance matched protected traffic"),
       [](config::Config& c) { c.security.intrusion.response_policy.minimum_severity = 4; }},
      {"severity 0", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan, 0),
       None("et-open", "scan", "wan_to_router", "Suricata alert severity is missing", 0.99)},
      {"negative severity", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan, -3),
       None("et-open", "scan", "wan_to_router", "Suricata alert severity is missing", 0.99)},
      {"severity 9", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan, 9),
       None("et-open", "scan", "wan_to_router", kNoRow, 0.80)},
      // Categories without a row.
      {"policy category",
       Alert("ET POLICY Dropbox DNS lookup", "Potential Corporate Privacy Violation", kLanHost,
             kOutside),
       None("et-open", "policy", "lan_to_wan", kNoRow)},
      {"unknown category", Alert("ET INFO Observed DNS query", "Misc activity", kOutside, kLanHost),
       None("et-open", "unknown", "wan_to_lan", kNoRow)},
      // Sources.
      {"et-open disabled", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan),
       None("et-open", "scan", "wan_to_router", kNoSource),
       [](config::Config& c) { c.security.intrusion.rule_sources[0].enabled = false; }},
      {"et-open deleted", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan),
       None("et-open", "scan", "wan_to_router", kNoSource),
       [](config::Config& c) { c.security.intrusion.rule_sources[0].deleted = true; }},
      {"an engine's own signature", Alert("GPL ATTACK RESPONSE id check", "", kOutside, kLanHost),
       None("unknown", "exploit", "wan_to_lan", kNoSource)},
      {"custom rule disabled: the signature decides",
       WithSid(Alert("LOCAL admin probe", kAdminGain, "203.0.113.50", kLanHost), 77),
       None("unknown", "exploit", "wan_to_lan", kNoSource),
       [](config::Config& c) { c.security.intrusion.custom_rules[0].enabled = false; }},
      {"another SID is no custom rule",
       WithSid(Alert("LOCAL admin probe", kAdminGain, "203.0.113.50", kLanHost), 78),
       None("unknown", "exploit", "wan_to_lan", kNoSource)},
      // Time and activity.
      {"stamped in the future",
       At(Alert(kEtScan, kInfoLeak, kOutside, kRouterWan), kNow.Add(minutes(2))),
       None("et-open", "scan", "wan_to_router", "Suricata alert time stamp is in the future")},
      {"stamped just ahead of the gate's clock",
       At(Alert(kEtScan, kInfoLeak, kOutside, kRouterWan), kNow.Add(std::chrono::seconds(30))),
       Block("et-open", "scan", "wan_to_router", "203.0.113.9/32", minutes(15), "source",
             "ET Open inbound reconnaissance matched protected traffic")},
      {"intrusion detection off", Alert(kEtScan, kInfoLeak, kOutside, kRouterWan),
       None("et-open", "scan", "wan_to_router", "intrusion protection gate is not active"),
       [](config::Config& c) { c.security.intrusion.enabled = false; }},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new configuration for each case, so that one case's change does not reach the next.
    config::Config cfg = IntrusionTestConfig();
    if (c.change) c.change(cfg);
    const IntrusionGate gate(kRouter, kGateways, cfg);
    const IntrusionGateDecision d = gate.Evaluate(kNow, c.alert);
    EXPECT_EQ(d.action, c.want.action);
    EXPECT_EQ(d.source, c.want.source);
    EXPECT_EQ(d.category, c.want.category);
    EXPECT_EQ(d.direction, c.want.direction);
    EXPECT_EQ(d.reason, c.want.reason);
    // An absent target reads as an empty string, so both outcomes share one comparison.
    EXPECT_EQ(d.target ? d.target->String() : "", c.want.target);
    EXPECT_EQ(d.target_role, c.want.role);
    EXPECT_EQ(d.ttl, c.want.ttl);
    EXPECT_DOUBLE_EQ(d.confidence, c.want.confidence);
    // The expiry counts from the evaluation time, not from the alert's stamp, which is usually one
    // second earlier.
    if (c.want.action == "block") {
      EXPECT_EQ(d.expires_at, kNow.Add(c.want.ttl));
    } else {
      EXPECT_FALSE(d.expires_at.has_value());
    }
    // The one-alert form decides the same.
    EXPECT_EQ(EvaluateIntrusionGate(kRouter, kGateways, kNow, cfg, c.alert), d);
  }
}

TEST(IntrusionGate, TheCustomRuleSIDOfARuleText) {
  struct Case {
    std::string rule;
    int64_t sid;
  };
  // The reader lower-cases first, so "SID:" is found, then skips the blank, tab and blank and
  // stops at the semicolon. The twenty nines are given up at the nineteenth digit, where
  // 999999999999999999 exceeds the bound for one more digit, and return 0 instead of overflowing.
  // The largest int64_t value is still read in full, which pins the check to its exact edge.
  const std::vector<Case> cases = {
      {R"(alert ip any any -> any any (msg:"x"; sid:77; rev:1;))", 77},
      {"alert ... (SID: \t 1200034;)", 1200034},
      {"sid:12; sid:13;", 12},
      {"alert ... (msg:\"no id\";)", 0},
      {"sid: abc", 0},
      {"sid:", 0},
      {"sid:99999999999999999999", 0},
      {"sid:9223372036854775807", 9223372036854775807},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(IntrusionCustomRuleSID(c.rule), c.sid);
  }
}

TEST(IntrusionGate, CategoryWords) {
  struct Case {
    std::string signature, category, want;
  };
  // Several cases depend on blanks or on order. "ET MALWARE RAT beacon" holds " rat " too, but
  // malware is tested earlier. "torrent" does not match " tor ", so that relay stays unknown while
  // "a tor relay" is policy. "WEB_CLIENT" with its underscore is not a listed word; that case is
  // an exploit through "Web Client" in the category. Two empty texts join to a single blank, which
  // matches nothing.
  const std::vector<Case> cases = {
      {"ET MALWARE Possible botnet", "", "malware"},
      {"ET TROJAN x", "", "malware"},
      {"LOCAL c2 beacon", "", "malware"},
      {"ET SCAN Nmap", "", "scan"},
      {"x", "Detection of a Network Scan", "scan"},
      {"ET INFO Remote Access tool", "", "remote_access"},
      {"ET MALWARE RAT beacon", "", "malware"},
      {"x", "Possible rat activity", "remote_access"},
      {"ET WEB_SERVER SQL Injection", "", "exploit"},
      {"ET WEB_CLIENT x", "Web Client attack", "exploit"},
      {"ET POLICY p2p BitTorrent", "", "policy"},
      {"ET INFO torrent relay", "", "unknown"},
      {"ET INFO a tor relay", "", "policy"},
      {"", "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signature + " / " + c.category);
    // Only the two texts are set, as the category depends on no other field.
    intrusion::Alert a;
    a.signature = c.signature;
    a.category = c.category;
    EXPECT_EQ(ClassifyIntrusionGateCategory(a), c.want);
  }
}

TEST(IntrusionGate, EvidenceReferenceAndBlockReason) {
  const IntrusionGate gate(kRouter, kGateways, IntrusionTestConfig());
  intrusion::Alert a = Alert(kEtScan, kInfoLeak, kOutside, kRouterWan);
  const IntrusionGateDecision d = gate.Evaluate(kNow, a);
  EXPECT_EQ(IntrusionGateEvidenceRef("K", d),
            "intrusion-alert:K;source:et-open;category:scan;direction:wan_to_router");
  // A default decision has an empty source, category and direction, so the key stands without
  // labels.
  EXPECT_EQ(IntrusionGateEvidenceRef("K", IntrusionGateDecision{}), "intrusion-alert:K");
  EXPECT_EQ(IntrusionGateReason(a, d),
            "ET Open inbound reconnaissance matched protected traffic: " + std::string(kEtScan));
  // Blank after trimming, so the description falls back to the SID and, once that is 0, to the
  // fixed text.
  a.signature = "  ";
  EXPECT_EQ(IntrusionProtectionReason(a), "Suricata signature 2000001");
  a.signature_id = 0;
  EXPECT_EQ(IntrusionProtectionReason(a), "Suricata intrusion alert");
  IntrusionGateDecision blank;
  // A reason of blanks counts as none, so no separator is put before the description.
  blank.reason = " ";
  EXPECT_EQ(IntrusionGateReason(a, blank), "Suricata intrusion alert");
}

TEST(IntrusionAddressClassifier, PrefixesAreRefusedWhenTheyReachInside) {
  // The classifier expects a normalised configuration and does not normalise it, unlike the public
  // constructor of IntrusionGate.
  const IntrusionAddressClassifier classifier(kRouter, kGateways,
                                              config::Normalize(IntrusionTestConfig()));
  struct Case {
    std::string prefix;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"203.0.113.9/32", false},    {"192.168.10.20/32", true},         {"198.51.100.1/32", true},
      {"198.51.100.2/32", true},    {"198.51.100.77/32", false},        {"198.51.100.0/24", true},
      {"192.168.0.0/16", true},     {"203.0.113.0/24", false},          {"2001:db8:1::/48", true},
      {"2001:db8:7::9/128", false}, {"::ffff:192.168.10.20/128", true}, {"224.0.0.1/32", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(classifier.Refuses(netaddr::ParsePrefix(c.prefix).value()), c.refused);
  }
}

}  // namespace
}  // namespace corvane::service
