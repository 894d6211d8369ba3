/*
 * Tests the QoS check on a document with two LANs and two WANs, which makes mismatched selectors
 * possible. Small builders make classes, policies, rules, devices and bindings with just the
 * fields a case needs; most tests then pass tables of edits and expected messages to RunCases. The
 * empty-word test and the device signal test call the check themselves, because one must edit
 * after normalisation and the other also queries the signal function directly. Expected lists
 * follow the order in which the check reports.
 */
#include "router/validate/features/features_qos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;

using Case = detail::Case<>;

// Starts from a copy of an existing network, so fields not named here keep the values of the
// original.
config::NetworkConfig Network(const config::NetworkConfig& like, std::string id, std::string name,
                              std::string role) {
  config::NetworkConfig n = like;
  n.id = std::move(id);
  n.interface.name = std::move(name);
  n.interface.role = std::move(role);
  return n;
}

// The default document (lan on eth1, wan on eth0) with a second WAN (wan2 on eth3) and a
// second LAN (lan2 on eth2, 192.168.20.0/24).
config::Config Base() {
  config::Config cfg = config::Default();
  config::NetworkConfig lan2 = Network(cfg.networks[0], "lan2", "eth2", "lan");
  // The copy still carries the first LAN's address and cidr, so both are replaced to give lan2 its
  // own subnet.
  lan2.interface.address = "192.168.20.1/24";
  lan2.cidr = "192.168.20.0/24";
  cfg.networks.push_back(lan2);
  // Network returns a separate object before push_back can grow the vector, so the reference to
  // networks[1] is no longer in use by then.
  cfg.networks.push_back(Network(cfg.networks[1], "wan2", "eth3", "wan"));
  return cfg;
}

void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(
      cases, config::Normalize(Base()), [](const config::Config& cfg, Result& result) {
        // The lookup is rebuilt for each checked document, so its maps and device ids match what
        // the case has edited.
        Lookup lookup = BuildLookup(cfg);
        ValidateQoS(lookup.network_roles, lookup.interface_owners, lookup.device_ids, cfg, result);
      });
}

// Without a second argument the class has no DSCP name, which a class may lack but an enabled rule
// does not accept.
config::QoSClass Class(std::string id, std::string dscp = "") {
  config::QoSClass c;
  c.id = std::move(id);
  c.dscp = std::move(dscp);
  return c;
}

config::SQMConfig SQM(std::string id, std::string network_id, std::string interface = "") {
  config::SQMConfig s;
  s.id = std::move(id);
  s.network_id = std::move(network_id);
  s.interface = std::move(interface);
  return s;
}

// The default "voice" is the class with a DSCP name that the rule tests define, so a rule gets no
// class error unless a case asks for one.
config::QoSRule Rule(std::string id, std::string class_id = "voice") {
  config::QoSRule r;
  r.id = std::move(id);
  r.class_id = std::move(class_id);
  return r;
}

config::DeviceIdentity Device(std::string id, std::vector<config::DeviceIdentityBinding> bindings) {
  config::DeviceIdentity d;
  d.id = std::move(id);
  d.bindings = std::move(bindings);
  return d;
}

// An empty network_id leaves the binding valid for a rule on any network.
config::DeviceIdentityBinding Binding(std::string type, std::string value,
                                      std::string network_id = "") {
  config::DeviceIdentityBinding b;
  b.type = std::move(type);
  b.value = std::move(value);
  b.network_id = std::move(network_id);
  return b;
}

TEST(ValidateQoS, DefaultDocumentHasNoMessages) {
  RunCases({{"default", [](config::Config&) {}, {}}});
}

TEST(ValidateQoS, Classes) {
  RunCases({
      {"valid classes",
       [](config::Config& c) {
         // "EF" passes although ValidateDSCP compares in lower case, because the edited document
         // is normalised before the check. Priority 100 is the upper limit.
         auto a = Class("a", "EF");
         a.priority = 100;
         a.bandwidth_min_kbps = 5000;  // a maximum of 0 is not compared
         c.qos.classes = {a, Class("b", "cs7"), Class("c", "af43"), Class("d", "le"), Class("e")};
       },
       {}},
      {"id chain",
       [](config::Config& c) {
         c.qos.classes = {Class(""), Class("a"), Class("a"), Class(".a")};
       },
       {"qos.classes[0].id is required", "qos.classes[2].id duplicates another QoS class",
        "qos.classes[3].id must start with an ASCII letter or digit"}},
      {"numbers",
       [](config::Config& c) {
         // Class a has max 4000 below min 5000, so the range is reported. Class b has a negative
         // minimum, which yields the negative message but no range message, as that needs two
         // positive values.
         auto a = Class("a");
         a.priority = 101;
         a.bandwidth_min_kbps = 5000;
         a.bandwidth_max_kbps = 4000;
         auto b = Class("b");
         b.priority = -1;
         b.bandwidth_min_kbps = -1;
         b.bandwidth_max_kbps = 10;
         c.qos.classes = {a, b};
       },
       {"qos.classes[0].priority must be between 1 and 100",
        "qos.classes[0].bandwidth_min_kbps must be less than or equal to bandwidth_max_kbps",
        "qos.classes[1].priority must be between 1 and 100",
        "qos.classes[1].bandwidth values must not be negative"}},
  });
}

TEST(ValidateQoS, UnknownDSCPNames) {
  // These miss by digit range ("cs8", "af44", "af51", "af10"), by length ("e"), or by prefix for
  // their length ("af4", "cs07"). "46" and "be" have the right length but are not among the
  // accepted two-letter names.
  for (const char* dscp : {"cs8", "af44", "af51", "af10", "46", "be", "e", "af4", "cs07"}) {
    SCOPED_TRACE(dscp);
    // Asks the function directly, then goes through a whole document to see that the class check
    // reports the same verdict under its path.
    EXPECT_FALSE(ValidateDSCP(dscp).has_value());
    RunCases({{"class",
               [dscp](config::Config& c) { c.qos.classes = {Class("a", dscp)}; },
               {"qos.classes[0].dscp must be a known DSCP name"}}});
  }
}

TEST(ValidateQoS, SQMPolicies) {
  RunCases({
      {"valid policies",
       [](config::Config& c) {
         // Here the interface selector repeats the network id, which is allowed as long as both
         // are the same WAN.
         auto a = SQM("a", "wan", "wan");
         a.enabled = true;
         a.algorithm = "FQ_CoDel";
         a.link_layer = "ATM";
         a.download_kbps = 100000;
         a.upload_kbps = 20000;
         a.overhead_bytes = -64;
         // Policies b and c both use eth3, owned by wan2: b gives the interface alone and c adds
         // the matching network_id. The overheads -64 and 256 are the two limits.
         auto b = SQM("b", "", "eth3");
         b.overhead_bytes = 256;
         c.qos.sqm = {a, b, SQM("c", "wan2", "eth3")};
       },
       {}},
      {"id chain and no selector",
       [](config::Config& c) {
         // The first policy fails both the id and the selector rule, which shows that a bad id
         // does not stop the other checks.
         c.qos.sqm = {SQM("", ""), SQM("s", "wan"), SQM("s", "wan")};
       },
       {"qos.sqm[0].id is required", "qos.sqm[0] must set network_id or interface",
        "qos.sqm[2].id duplicates another SQM policy"}},
      {"selector references",
       [](config::Config& c) {
         // Each selector is tried with a LAN and with an unknown name. The interface field also
         // gets "eth1", a LAN's interface, and "lan", a network id, which are told apart in the
         // messages.
         c.qos.sqm = {SQM("a", "lan"), SQM("b", "ghost"), SQM("c", "", "eth1"), SQM("d", "", "lan"),
                      SQM("e", "", "wlan0")};
       },
       {"qos.sqm[0].network_id must reference a WAN network",
        "qos.sqm[1].network_id must reference a configured WAN network id",
        "qos.sqm[2].interface must reference a WAN interface",
        "qos.sqm[3].interface must reference a WAN network",
        "qos.sqm[4].interface must reference a configured WAN network id or interface name"}},
      {"both selectors must agree",
       [](config::Config& c) {
         // Both selectors are valid alone, so just the agreement rules fire: eth3 belongs to wan2,
         // and "wan2" is a WAN other than "wan".
         c.qos.sqm = {SQM("a", "wan", "eth3"), SQM("b", "wan", "wan2")};
       },
       {"qos.sqm[0].interface must belong to network_id when both are set",
        "qos.sqm[1].interface must reference the same WAN network_id when using a network "
        "selector"}},
      {"rates, words and overhead",
       [](config::Config& c) {
         // Policy a sets the download rate but leaves upload at 0, which is enough for the
         // "required when enabled" message.
         auto a = SQM("a", "wan");
         a.enabled = true;
         a.download_kbps = 50000;
         a.algorithm = "pie";
         a.link_layer = "docsis";
         a.overhead_bytes = -65;
         auto b = SQM("b", "wan");
         // Policy b is disabled, yet its negative rate is still reported; its overhead of 257 is
         // one past the limit.
         b.download_kbps = -1;
         b.overhead_bytes = 257;
         auto d = SQM("d", "wan");
         d.download_kbps = 50000;  // disabled: rates not required
         c.qos.sqm = {a, b, d};
       },
       {"qos.sqm[0].algorithm must be one of: cake, fq_codel",
        "qos.sqm[0].download_kbps and upload_kbps are required when enabled",
        "qos.sqm[0].link_layer must be one of: none, ethernet, atm, ptm",
        "qos.sqm[0].overhead_bytes must be between -64 and 256",
        "qos.sqm[1].download_kbps and upload_kbps must not be negative",
        "qos.sqm[1].overhead_bytes must be between -64 and 256"}},
  });
}

TEST(ValidateQoS, EmptySQMWordsOnTheCheckAlone) {
  // Normalisation fills algorithm and link layer; the check requires them.
  config::Config cfg = config::Normalize(Base());
  Lookup lookup = BuildLookup(cfg);
  // Set after Normalize, so algorithm and link_layer stay empty. The lookup built before stays
  // right because the networks do not change.
  cfg.qos.sqm = {SQM("a", "wan")};
  Result result;
  ValidateQoS(lookup.network_roles, lookup.interface_owners, lookup.device_ids, cfg, result);
  EXPECT_EQ(result.errors,
            (Strings{"qos.sqm[0].algorithm is required, allowed values: cake, fq_codel",
                     "qos.sqm[0].link_layer is required, allowed values: none, ethernet, atm, "
                     "ptm"}));
}

TEST(ValidateQoS, Rules) {
  // "voice" has a DSCP name and "bulk" has none, so "bulk" suits disabled rules and the case that
  // expects the DSCP error.
  auto with_classes = [](config::Config& c) {
    c.qos.classes = {Class("voice", "ef"), Class("bulk")};
  };
  RunCases({
      {"valid rules",
       [&](config::Config& c) {
         with_classes(c);
         auto a = Rule("a");
         a.enabled = true;
         a.protocol = "TCP_UDP";
         a.ports = {"443", "8000-8100"};
         a.source = "192.168.10.0/24";
         a.destination = "any";
         auto b = Rule("b");
         b.enabled = true;
         b.protocol = "all";          // the only match field
         auto d = Rule("d", "bulk");  // disabled: no dscp needed
         d.network_id = "wan";
         c.qos.rules = {a, b, d};
       },
       {}},
      {"id chain and class chain",
       [&](config::Config& c) {
         with_classes(c);
         // The protocol gives this enabled rule a match field, which leaves the missing DSCP name
         // of its class as its one error.
         auto e = Rule("e", "bulk");
         e.enabled = true;
         e.protocol = "icmp";
         c.qos.rules = {Rule("", ""), Rule("r", "ghost"), Rule("r"), e};
       },
       {"qos.rules[0].id is required", "qos.rules[0].class_id is required",
        "qos.rules[1].class_id must reference a configured QoS class",
        "qos.rules[2].id duplicates another QoS rule",
        "qos.rules[3].class_id must reference a QoS class with dscp when enabled"}},
      {"class that failed its id chain is not a class",
       [](config::Config& c) {
         // The repeated "voice" and the malformed "v o" are both refused, and the rule naming "v
         // o" then finds no class even though one has that text as its id.
         c.qos.classes = {Class("voice", "ef"), Class("voice", "ef"), Class("v o", "ef")};
         c.qos.rules = {Rule("a", "v o")};
       },
       {"qos.classes[1].id duplicates another QoS class",
        "qos.classes[2].id may contain only ASCII letters, digits, '-', '_' and '.'",
        "qos.rules[0].class_id must reference a configured QoS class"}},
      {"match fields",
       [&](config::Config& c) {
         with_classes(c);
         auto a = Rule("a");
         a.network_id = "ghost";
         a.source = "guests";
         a.destination = "10.0.0.1/24";
         a.protocol = "sctp";
         a.ports = {"0", "90-80"};
         // Its port is valid but its protocol is empty, which shows that ports need an explicit
         // protocol even in a disabled rule.
         auto b = Rule("b");
         b.ports = {"53"};
         c.qos.rules = {a, b};
       },
       {"qos.rules[0].network_id must reference a configured network id",
        "qos.rules[0].source must be any, a configured address selector id, an IP address, or a "
        "CIDR prefix",
        "qos.rules[0].destination CIDR prefix must have host bits set to zero",
        "qos.rules[0].protocol must be one of: all, tcp, udp, tcp_udp, icmp, icmpv6",
        "qos.rules[0].ports[0] port must be between 1 and 65535",
        "qos.rules[0].ports[1] range start must be lower than or equal to range end",
        "qos.rules[0].ports require protocol tcp, udp, or tcp_udp",
        "qos.rules[1].ports require protocol tcp, udp, or tcp_udp"}},
      {"enabled rule with only a class",
       [&](config::Config& c) {
         with_classes(c);
         // The class reference is in order, so the lack of a match field is the one thing
         // reported.
         c.qos.rules = {Rule("a")};
         c.qos.rules[0].enabled = true;
       },
       {"qos.rules[0] must set at least one match selector when enabled"}},
      {"enabled rule on a device no identity has",
       [&](config::Config& c) {
         with_classes(c);
         c.qos.rules = {Rule("a")};
         c.qos.rules[0].enabled = true;
         // Two messages are due: no identity has this id, and without an identity there is no
         // binding to classify by. The device_id itself counts as a match selector, so that third
         // message stays away.
         c.qos.rules[0].device_id = "ghost";
       },
       {"qos.rules[0].device_id must reference a configured device identity id",
        "qos.rules[0].device_id must have an IPv4, IPv6, MAC, or static-lease binding for live "
        "classification"}},
  });
}

// Runs each set of bindings twice, through the signal function alone and through an enabled rule
// in the whole check, so that both must agree.
TEST(ValidateQoS, DeviceClassifierSignal) {
  struct SignalCase {
    const char* name;
    std::vector<config::DeviceIdentityBinding> bindings;
    // Empty means a rule without a network; otherwise it is "lan" or "lan2", both configured in
    // Base, so no network error mixes in.
    const char* rule_network;
    bool signal;
  };
  const SignalCase cases[] = {
      {"hostname and client id only",
       {Binding("hostname", "printer"), Binding("client_id", "01:aa")},
       "",
       false},
      {"ipv4 address",
       {Binding("hostname", "printer"), Binding("ipv4", "192.168.10.20")},
       "",
       true},
      {"ipv4 prefix counts", {Binding("ipv4", "10.0.0.0/24")}, "", true},
      {"family not compared", {Binding("ipv6", "192.168.10.20")}, "", true},
      {"ipv4 not an address", {Binding("ipv4", "printer")}, "", false},
      {"mac", {Binding("mac", "00-1A-2B-3C-4D-5E")}, "", true},
      {"bad mac", {Binding("mac", "00:1a:2b")}, "", false},
      {"mac on another network", {Binding("mac", "00:1a:2b:3c:4d:5e", "lan")}, "lan2", false},
      {"mac on the same network", {Binding("mac", "00:1a:2b:3c:4d:5e", "lan")}, "lan", true},
      {"mac without network", {Binding("mac", "00:1a:2b:3c:4d:5e")}, "lan2", true},
      {"rule without network", {Binding("mac", "00:1a:2b:3c:4d:5e", "lan")}, "", true},
      {"lease on another network", {Binding("static_lease", "printer-lease")}, "lan2", false},
      {"lease on any network", {Binding("static_lease", "printer-lease")}, "", true},
      {"lease on its network", {Binding("static_lease", "printer-lease")}, "lan", true},
      {"lease without ip or mac", {Binding("static_lease", "empty-lease")}, "", false},
      {"unknown lease", {Binding("static_lease", "nope")}, "", false},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Base();
    config::StaticLease lease;
    lease.id = "printer-lease";
    // The lease has a hardware address but no ip, so the cases that find it depend on the mac
    // alone.
    lease.mac = "00:1a:2b:3c:4d:5f";
    config::StaticLease empty_lease;
    empty_lease.id = "empty-lease";
    // A host name is no signal, so a binding to this lease must not make the device classifiable.
    empty_lease.hostname = "nothing";
    // networks[0] is "lan", which is why the same lease binding counts for a rule on "lan" and not
    // for one on "lan2".
    cfg.networks[0].dhcp.static_leases = {lease, empty_lease};
    cfg.devices = {Device("printer", c.bindings)};
    cfg.qos.classes = {Class("voice", "ef")};
    config::QoSRule rule = Rule("r");
    rule.enabled = true;
    rule.device_id = "printer";
    rule.network_id = c.rule_network;
    cfg.qos.rules = {rule};
    config::Config normalized = config::Normalize(cfg);
    // Called on the normalised copy, the form the check itself works on.
    EXPECT_EQ(QoSDeviceHasClassifierSignal("printer", c.rule_network, normalized), c.signal);

    Lookup lookup = BuildLookup(normalized);
    Result result;
    ValidateQoS(lookup.network_roles, lookup.interface_owners, lookup.device_ids, normalized,
                result);
    // Stays empty when a signal is expected, so the comparison also proves that the rest of the
    // rule draws no error.
    Strings want;
    if (!c.signal) {
      want = {
          "qos.rules[0].device_id must have an IPv4, IPv6, MAC, or static-lease binding for "
          "live classification"};
    }
    EXPECT_EQ(result.errors, want);
  }
}

}  // namespace
}  // namespace corvane::validate
