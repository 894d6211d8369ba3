/*
 * Runs ValidateDNSRecords over tables of small configurations and compares the exact error and
 * warning texts, then checks DNSStaticAddressRecordNames directly. Record and Srv build single
 * records, Records wraps a list of them into a case that replaces the domain and the record list,
 * and RunCases hands the cases to the shared edit-case helper. Cases that also need hosts or
 * leases supply their own edit function. The record indices in the expected texts are positions in
 * the case's list, so inserting or reordering records means renumbering them.
 */
#include "router/validate/dns/dns_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;

// Port, priority and weight keep the defaults of config::DNSRecord; Srv and the mx lambda set them
// where a case depends on them.
config::DNSRecord Record(std::string id, std::string type, std::string name, Strings values,
                         bool enabled = true) {
  config::DNSRecord record;
  record.id = std::move(id);
  record.type = std::move(type);
  record.name = std::move(name);
  record.values = std::move(values);
  record.enabled = enabled;
  return record;
}

// The fixed target "sip.lan" is well formed, so errors come from the name or the numbers under
// test. It needs no matching address record, because the unknown-target warning is given for
// CNAMEs alone. The numbers are wide enough to pass -1 and 65536.
config::DNSRecord Srv(std::string id, std::string name, int64_t port, int64_t priority = 0,
                      int64_t weight = 0) {
  config::DNSRecord record = Record(std::move(id), "srv", std::move(name), {"sip.lan"});
  record.port = port;
  record.priority = priority;
  record.weight = weight;
  return record;
}

using Case = detail::Case<>;

// The base handed to the helper is normalised, as ValidateDNSRecords expects of its input.
void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(cases, config::Normalize(config::Default()), ValidateDNSRecords);
}

// Domain "lan" is the default, so a short name such as "nas" becomes "nas.lan"; cases about a
// missing domain pass an empty one.
Case Records(const char* name, std::vector<config::DNSRecord> records, Strings errors,
             Strings warnings = {}, std::string domain = "lan") {
  // The lambda captures copies because it runs after Records has returned, when references to the
  // parameters would dangle.
  return {name,
          [records, domain](config::Config& c) {
            c.dns.domain = domain;
            c.dns.records = records;
          },
          std::move(errors), std::move(warnings)};
}

TEST(ValidateDNSRecords, IdentityTypeAndName) {
  // The cases show where a record's checks stop. A repeated id does not stop them: the second "r"
  // also gets the error for its value "bogus". A bad name does: "_dmarc" fails the host-name rule,
  // so "bad,value" is not reported. Among the SRV names, "_s" and 62 more letters make 64
  // characters, one over the limit, and a lone "_" gets the "must start with" text. With no
  // domain, "_sip._tcp" keeps two labels and fails the label count before its service label is
  // looked at.
  RunCases({
      Records("valid records of every type",
              {Record("a", "A", "nas", {"192.168.10.5"}), Record("b", "aaaa", "nas", {"fd00::5"}),
               Record("c", "txt", "@", {"v=spf1 -all"}), Record("d", "mx", "@", {"mail.lan"}),
               Record("e", "cname", "www", {"nas"}), Srv("f", "_sip._TCP", 5060),
               Record("g", "a", "printer.office", {"10.1.1.1"})},
              {}),
      Records(
          "id rules; a repeated id is still checked otherwise",
          {Record("", "a", "x1", {"10.0.0.1"}), Record("_r", "a", "x2", {"10.0.0.2"}),
           Record("r", "a", "x3", {"10.0.0.3"}), Record("r", "a", "x4", {"bogus"})},
          {"dns.records[0].id is required",
           "dns.records[1].id must start with an ASCII letter or digit",
           "duplicate DNS record id \"r\"", "dns.records[3].values[0] must be a valid IP address"}),
      Records("unknown type stops the record", {Record("a", "ptr", "", {})},
              {"dns.records[0].type must be one of a, aaaa, cname, txt, mx, srv"}),
      Records("name errors stop the record",
              {Record("a", "a", "...", {}), Record("b", "a", "@", {}),
               Record("c", "txt", "_dmarc", {"bad,value"}), Record("d", "a", "-x", {})},
              {"dns.records[0].name is required", "dns.records[1].name @ requires dns.domain",
               "dns.records[2].name may contain only ASCII letters, digits, '-' and '.'",
               "dns.records[3].name labels must not start or end with '-'"},
              {}, ""),
      Records("SRV names",
              {Srv("a", "_sip._udp", 5060), Srv("b", "_sip._sctp", 5060), Srv("c", "_._tcp", 5060),
               Srv("d", "sip._tcp", 5060), Srv("e", "_-sip._tcp", 5060),
               Srv("f", "_s" + std::string(62, 'x') + "._tcp", 5060), Srv("g", "_si_p._tcp", 5060),
               Srv("h", "_sip._tcp.bad_domain", 5060)},
              {"dns.records[1].name protocol label must be _tcp or _udp",
               "dns.records[2].name service label must start with '_'",
               "dns.records[3].name service label must start with '_'",
               "dns.records[4].name service label must not start or end with '-'",
               "dns.records[5].name service label must be 63 characters or fewer",
               "dns.records[6].name service label may contain only ASCII letters, digits, '-' "
               "after '_'",
               "dns.records[7].name may contain only ASCII letters, digits, '-' and '.'"}),
      Records("SRV name without a local domain", {Srv("a", "_sip._tcp", 5060)},
              {"dns.records[0].name must use _service._tcp.domain or _service._udp.domain"}, {},
              ""),
  });
}

TEST(ValidateDNSRecords, DuplicatesAndCNAMEExclusivity) {
  // In the first case the TXT record at 2 is no duplicate, as its type differs. The A record at 3
  // then replaces it as the latest non-CNAME user of the name, so the CNAME at 4 names 3, and it
  // does so although it is disabled. In the second case the CNAME at 1 has replaced 0, so records
  // 2 and 3 both name 1; the A record "nas" is there to keep the CNAME targets known and the
  // warnings empty. In the last case "@" becomes "lan" while "lan" becomes "lan.lan", which is why
  // records 1 and 2 collide and 0 does not.
  RunCases({
      Records("short and qualified names are one name; a later CNAME names the latest",
              {Record("a", "a", "nas", {"10.0.0.1"}), Record("b", "a", "NAS.lan", {"10.0.0.2"}),
               Record("c", "txt", "nas", {"x"}), Record("d", "a", "nas.lan.", {"10.0.0.3"}),
               Record("e", "cname", "nas", {"other.lan"}, false)},
              {"dns.records[1].name duplicates dns.records[0] for the same record type",
               "dns.records[3].name duplicates dns.records[1] for the same record type",
               "dns.records[4].name conflicts with dns.records[3] because CNAME records cannot "
               "share a name with other records"}),
      Records("an earlier CNAME is named by every later record of another type",
              {Record("a", "cname", "www", {"nas"}), Record("b", "cname", "www", {"nas"}),
               Record("c", "a", "www", {"10.0.0.1"}), Record("d", "txt", "www.lan", {"x"}),
               Record("e", "a", "nas", {"10.0.0.2"})},
              {"dns.records[1].name duplicates dns.records[0] for the same record type",
               "dns.records[2].name conflicts with dns.records[1] because CNAME records cannot "
               "share a name with other records",
               "dns.records[3].name conflicts with dns.records[1] because CNAME records cannot "
               "share a name with other records"}),
      Records("the apex: @ is the domain; the bare domain is qualified again",
              {Record("a", "a", "@", {"10.0.0.1"}), Record("b", "a", "lan.lan", {"10.0.0.2"}),
               Record("c", "a", "lan", {"10.0.0.3"})},
              {"dns.records[2].name duplicates dns.records[1] for the same record type"}),
  });
}

TEST(ValidateDNSRecords, AddressAndTextValues) {
  RunCases({
      Records("disabled records have no value checks", {Record("a", "a", "x", {}, false)}, {}),
      Records("A and AAAA values",
              {Record("a", "a", "x", {" "}),
               Record("b", "a", "y",
                      {"192.168.10.1", "::1", "127.0.0.1", "0.0.0.0", "224.0.0.1", "bogus",
                       "192.168.10.1", "169.254.1.1"}),
               Record("c", "aaaa", "z",
                      {"::ffff:192.168.10.1", "10.0.0.1", "::", "ff02::1", "fe80::1"})},
              {"dns.records[0].values requires at least one address",
               "dns.records[1].values[1] must be an IPv4 address",
               "dns.records[1].values[3] must be a usable unicast address",
               "dns.records[1].values[4] must be a usable unicast address",
               "dns.records[1].values[5] must be a valid IP address",
               "dns.records[1].values[6] duplicates another address in this record",
               "dns.records[2].values[1] must be an IPv6 address",
               "dns.records[2].values[2] must be a usable unicast address",
               "dns.records[2].values[3] must be a usable unicast address"}),
      Records("TXT values",
              {Record("a", "txt", "x", {}),
               Record("b", "txt", "y",
                      {std::string(255, 't'), std::string(256, 't'), "a\tb", "a,b", "say \"hi\"",
                       "a\nb", std::string("a\0b", 3), std::string(256, ',')})},
              {"dns.records[0].values requires at least one TXT value",
               "dns.records[1].values[1] must be 255 characters or fewer",
               "dns.records[1].values[3] must not contain commas, quotes, or control characters",
               "dns.records[1].values[4] must not contain commas, quotes, or control characters",
               "dns.records[1].values[5] must not contain commas, quotes, or control characters",
               "dns.records[1].values[6] must not contain commas, quotes, or control characters",
               "dns.records[1].values[7] must be 255 characters or fewer",
               "dns.records[1].values[7] must not contain commas, quotes, or control characters"}),
  });
}

TEST(ValidateDNSRecords, TargetsAndTheirFields) {
  // The id doubles as the record name, so different ids also keep the names from clashing. It is
  // copied into both arguments, since a move into the first could leave the second empty.
  auto mx = [](std::string id, Strings values, int64_t priority) {
    config::DNSRecord record = Record(id, "mx", id, std::move(values));
    record.priority = priority;
    return record;
  };
  RunCases({
      Records("target count and qualification",
              {Record("a", "cname", "w1", {}), mx("b", {"m1.lan", "m2.lan"}, -1),
               Record("c", "cname", "w2", {"..."}), Record("d", "cname", "w3", {"@"})},
              {"dns.records[0].values requires exactly one target",
               "dns.records[1].values requires exactly one target",
               "dns.records[2].values[0] is required",
               "dns.records[3].values[0] @ requires dns.domain"},
              {}, ""),
      Records("MX priority",
              {mx("a", {"m.lan"}, -1), mx("b", {"m.lan"}, 65536), mx("c", {"m.lan"}, 65535)},
              {"dns.records[0].priority must be between 0 and 65535",
               "dns.records[1].priority must be between 0 and 65535"}),
      Records("SRV port, priority and weight",
              {Srv("a", "_a._tcp", 0, -1, 65536), Srv("b", "_b._tcp", 65535, 0, 0),
               Srv("c", "_c._udp", 65536, 65535, 65535)},
              {"dns.records[0].port must be between 1 and 65535",
               "dns.records[0].priority must be between 0 and 65535",
               "dns.records[0].weight must be between 0 and 65535",
               "dns.records[2].port must be between 1 and 65535"}),
      Records("targets keep free names but refuse line and field separators",
              {Record("a", "cname", "w1", {"_svc.example"}),
               Record("b", "cname", "w2", {"evil.lan\naddress=/#/10.6.6.6"}),
               mx("c", {"m.lan,99"}, 10), mx("d", {"m .lan"}, 10),
               Record("e", "cname", "w3", {"a\x7f.lan"}), Record("f", "cname", "w4", {"a\tb"}),
               Record("g", "cname", "w5", {"a\u00a0b"}), Srv("h", "_h._tcp", 0)},
              {"dns.records[1].values[0] must not contain commas, white space, or control "
               "characters",
               "dns.records[2].values[0] must not contain commas, white space, or control "
               "characters",
               "dns.records[3].values[0] must not contain commas, white space, or control "
               "characters",
               "dns.records[4].values[0] must not contain commas, white space, or control "
               "characters",
               "dns.records[5].values[0] must not contain commas, white space, or control "
               "characters",
               "dns.records[6].values[0] must not contain commas, white space, or control "
               "characters",
               "dns.records[7].port must be between 1 and 65535"},
              {"dns.records[0].values[0] should target a configured DNS host, A/AAAA record, or "
               "static lease; dnsmasq only serves CNAMEs for names it already knows"}),
  });
  // A separator in a disabled record's target is never rendered.
  RunCases({Records("disabled", {Record("a", "cname", "w", {"x,y"}, false)}, {})});
}

TEST(ValidateDNSRecords, CNAMETargetsMustBeKnownNames) {
  // The text starts at ".values[0]" so that a case can put its record path in front.
  const std::string warning =
      ".values[0] should target a configured DNS host, A/AAAA record, or static lease; dnsmasq "
      "only serves CNAMEs for names it already knows";
  // These edit functions leave the domain as the default configuration has it, and the expected
  // results need that to be "lan".
  RunCases({
      {"hosts, static leases and disabled A records are known; CNAMEs and outside names not",
       [](config::Config& c) {
         // This host makes "nas.lan" known, which is what the target "nas" of record 1 becomes.
         c.dns.hosts = {{"h", "nas", "192.168.10.5"}};
         // The lease name "Cam" and the target "cam.lan" must meet in spite of the different case.
         // The edit assumes that the default configuration has at least one network.
         c.networks[0].dhcp.static_leases = {{"l", "aa:bb:cc:dd:ee:ff", "192.168.10.6", "Cam"}};
         // Record 0 is disabled and has no values, yet its name satisfies record 3. Record 4
         // points to "c1", which exists only as a CNAME, and record 5 to a name with no address
         // here, so these two get the warning.
         c.dns.records = {
             Record("a", "a", "old", {}, false),      Record("b", "cname", "c1", {"nas"}),
             Record("c", "cname", "c2", {"cam.lan"}), Record("d", "cname", "c3", {"old"}),
             Record("e", "cname", "c4", {"c1"}),      Record("f", "cname", "c5", {"example.com"})};
       },
       {},
       {"dns.records[4]" + warning, "dns.records[5]" + warning}},
      {"@ targets the domain, known only through an apex name",
       [](config::Config& c) { c.dns.records = {Record("a", "cname", "w", {"@"})}; },
       {},
       {"dns.records[0]" + warning}},
      {"an apex A record makes @ known",
       [](config::Config& c) {
         // An AAAA record serves as well as an A record. Both "@" become the bare domain, one as a
         // name and one as a target, so the lookup succeeds.
         c.dns.records = {Record("a", "aaaa", "@", {"fd00::1"}), Record("b", "cname", "w", {"@"})};
       },
       {},
       {}},
  });
}

// Compares the whole set, so a name too many fails the test just as a missing one does.
TEST(DNSStaticAddressRecordNames, GathersQualifiedAddressNames) {
  config::Config cfg = config::Normalize(config::Default());
  // "NAS" is expected back as "nas.lan"; "..." does not qualify and must vanish without an error.
  cfg.dns.hosts = {{"h", "NAS", ""}, {"h2", "...", ""}};
  // The second lease has no host name and must add nothing.
  cfg.networks[0].dhcp.static_leases = {{"l1", "", "", "cam"}, {"l2", "", "", ""}};
  // The disabled A record counts, and "v6.example" keeps its own suffix instead of gaining ".lan".
  // The TXT and CNAME names must stay out.
  cfg.dns.records = {Record("a", "a", "old", {}, false), Record("b", "aaaa", "v6.example", {}),
                     Record("c", "txt", "note", {}), Record("d", "cname", "alias", {})};
  // Normalised again after the edits, because the function takes a normalised configuration.
  EXPECT_EQ(DNSStaticAddressRecordNames(config::Normalize(cfg)),
            (IdSet{"nas.lan", "cam.lan", "old.lan", "v6.example"}));
}

}  // namespace
}  // namespace corvane::validate
