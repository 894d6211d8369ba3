/*
 * Tests the DNS filter checks by editing a normalised default configuration and comparing the
 * messages that come back. Table cases go through RunCases, which puts each edited document
 * through the security check and then the shield check, so a case must also allow for what the
 * other section says. Host, Record, Feed, Blocking and Shield build the edits, and the last two
 * can be called inside a larger edit. Two tests normalise a document first, edit it and call the
 * code directly: one for the order of the local names, one for a long list.
 */
#include "router/validate/dns/dns_security.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Change = std::function<void(config::Config&)>;

using Case = detail::Case<>;

// Each case gives a name, an edit, the expected errors and, where there are some, the expected
// warnings.
void RunCases(const std::vector<Case>& cases) {
  detail::RunEditCases(cases, config::Normalize(config::Default()),
                       [](const config::Config& cfg, Result& result) {
                         // Both validators write to the same Result, security first, so a case
                         // that sets up both sections gets the security messages before those of
                         // the shield.
                         ValidateDNSSecurity(cfg, result);
                         ValidateDNSShield(cfg, result);
                       });
}

// The id is derived from the host name, so hosts with different names in one case also have
// different ids.
config::DNSHost Host(std::string hostname) {
  return {.id = "h-" + hostname, .hostname = hostname, .address = "192.168.10.5"};
}

// Records in a case share the id r1 and an IPv4 value whatever their type. That does no harm here,
// because the local name list reads only the type and name of a record, not even its enabled flag.
config::DNSRecord Record(std::string type, std::string name, bool enabled = true) {
  return {.id = "r1", .enabled = enabled, .type = type, .name = name, .values = {"192.0.2.1"}};
}

// The lists are captured by copy because the returned edit runs after the parameters are gone. It
// replaces both lists, so a case that needs more calls it first and then sets the other fields.
Change Blocking(std::vector<std::string> blocked, std::vector<std::string> allowed = {}) {
  return [=](config::Config& cfg) {
    cfg.dns.security.enabled = true;
    cfg.dns.security.blocked_domains = blocked;
    cfg.dns.security.allowed_domains = allowed;
  };
}

TEST(ValidateDNSSecurity, DefaultIsClean) {
  RunCases({{"default", [](config::Config&) {}, {}}});
}

// An invalid entry gets only its own error: it is neither put in the duplicate set nor compared
// with local names. "bad_name.example" has no '/' or '*', so it keeps the host-name rule's text.
// In the last case "an" and "mylan" leave the domain lan alone, since a block covers whole labels
// only.
TEST(ValidateDNSSecurity, BlockListEntries) {
  RunCases({
      {"enabled without blocked domains",
       Blocking({}),
       {},
       {"dns.security.enabled is true but no blocked_domains are configured"}},
      {"wildcard, prefix and empty entries",
       Blocking({"*.example.com", "example.com/24", "", "bad_name.example"}),
       {"dns.security.blocked_domains[0] must be a plain domain name",
        "dns.security.blocked_domains[1] must be a plain domain name",
        "dns.security.blocked_domains[2] is required",
        "dns.security.blocked_domains[3] may contain only ASCII letters, digits, '-' and '.'"}},
      {"repeat in another form, both checked against local names",
       [](config::Config& cfg) {
         // "ADS.example." normalises to ads.example, so it repeats entry 0. A duplicate still goes
         // on to the local name test, which is why entry 1 gets two errors.
         Blocking({"ads.example", "ADS.example."})(cfg);
         cfg.dns.hosts = {Host("x.ads.example")};
       },
       {"dns.security.blocked_domains[0] must not block dns.hosts[0].hostname",
        "dns.security.blocked_domains[1] duplicates another blocked domain",
        "dns.security.blocked_domains[1] must not block dns.hosts[0].hostname"}},
      {"suffix that is not a label boundary", Blocking({"an", "mylan"}), {}},
  });
}

TEST(ValidateDNSSecurity, BlockListSparesLocalNames) {
  RunCases({
      {"qualified host name",
       [](config::Config& cfg) {
         // The host nas is listed as nas and nas.lan, and only the second form is covered, so
         // there is one error. Blocking nas.lan does not cover its parent lan.
         Blocking({"nas.lan", "other.lan"})(cfg);
         cfg.dns.hosts = {Host("printer"), Host("nas")};
       },
       {"dns.security.blocked_domains[0] must not block dns.hosts[1].hostname"}},
      // A single-label domain is listed as lan and lan.lan, and both are covered.
      {"the local domain itself",
       [](config::Config& cfg) {
         // Of the host's two forms only nas.lan lies under lan; the bare nas does not, so the host
         // is reported once while the domain is reported twice.
         Blocking({"lan"})(cfg);
         cfg.dns.hosts = {Host("nas")};
       },
       {"dns.security.blocked_domains[0] must not block the local DNS domain",
        "dns.security.blocked_domains[0] must not block the local DNS domain",
        "dns.security.blocked_domains[0] must not block dns.hosts[0].hostname"}},
      {"disabled zone still counts",
       [](config::Config& cfg) {
         Blocking({"example"})(cfg);
         cfg.dns.zones = {{.id = "z1",
                           .enabled = false,
                           .domain = "corp.example",
                           .mode = "local",
                           .upstream_servers = {}}};
       },
       {"dns.security.blocked_domains[0] must not block dns.zones[0].domain"}},
      {"records: @ is the domain, disabled ones count, PTR and NS do not",
       [](config::Config& cfg) {
         Blocking({"corp.example"})(cfg);
         cfg.dns.domain = "corp.example";
         cfg.dns.records = {Record("PTR", "www"), Record("ns", "ns1"), Record("A", "@"),
                            Record("cname", "www", false)};
       },
       {"dns.security.blocked_domains[0] must not block the local DNS domain",
        "dns.security.blocked_domains[0] must not block dns.records[2].name",
        "dns.security.blocked_domains[0] must not block dns.records[3].name"}},
      {"record names that cannot be qualified are skipped",
       [](config::Config& cfg) {
         Blocking({"example.net"})(cfg);
         // Without a domain no local domain name is listed, and a record whose name cannot be
         // qualified is dropped without a message from these checks.
         cfg.dns.domain = "";
         cfg.dns.records = {Record("a", "@"), Record("a", ""), Record("srv", "_sip._udp")};
       },
       {}},
  });
}

// In the last case allowed_domains[0] passes although its parent is blocked, as only an exact
// match counts. "Example.com" matches after normalising, and entry 3 repeats it as well, so it
// gets two errors. "*.bad" failed the block list's check and never entered its set, so the allowed
// copy gets only the plain-name error.
TEST(ValidateDNSSecurity, SinkholeAndAllowList) {
  RunCases({
      {"sinkhole forms",
       [](config::Config& cfg) {
         // A blocked domain is needed in the sinkhole cases, or the warning about an empty block
         // list would appear too.
         Blocking({"ads.example"})(cfg);
         // An IPv4-mapped address is still an IPv6 address to the parser, so it is refused despite
         // the IPv4 address inside it.
         cfg.dns.security.sinkhole_address = "::ffff:10.0.0.1";
       },
       {"dns.security.sinkhole_address IPv6 sinkholes are not supported yet"}},
      {"multicast sinkhole",
       [](config::Config& cfg) {
         Blocking({"ads.example"})(cfg);
         cfg.dns.security.sinkhole_address = "224.0.0.1";
       },
       {"dns.security.sinkhole_address must not be multicast"}},
      {"sinkhole not an address",
       [](config::Config& cfg) {
         Blocking({"ads.example"})(cfg);
         cfg.dns.security.sinkhole_address = "sinkhole.lan";
       },
       {"dns.security.sinkhole_address must be a valid IP address"}},
      {"unspecified sinkhole accepted",
       [](config::Config& cfg) {
         Blocking({"ads.example"})(cfg);
         // The unspecified address parses, is IPv4 and is not multicast, and nothing else is asked
         // of a sinkhole.
         cfg.dns.security.sinkhole_address = "0.0.0.0";
       },
       {}},
      {"allowed entries",
       Blocking({"example.com", "*.bad"},
                {"ads.example.com", "Example.com", "", "example.com", "*.bad"}),
       {"dns.security.blocked_domains[1] must be a plain domain name",
        "dns.security.allowed_domains[1] must not exactly duplicate a blocked domain",
        "dns.security.allowed_domains[2] is required",
        "dns.security.allowed_domains[3] duplicates another allowed domain",
        "dns.security.allowed_domains[3] must not exactly duplicate a blocked domain",
        "dns.security.allowed_domains[4] must be a plain domain name"}},
  });
}

TEST(ValidateDNSSecurity, DisabledSection) {
  RunCases({
      {"shield on: sinkhole and allow list still checked, blocks ignored",
       [](config::Config& cfg) {
         cfg.dns.shield.enabled = true;
         // The same name stands in both lists without an error: with security off the allow list
         // is given no blocked set to compare with.
         cfg.dns.security.blocked_domains = {"example.com"};
         cfg.dns.security.allowed_domains = {"example.com", "*.x"};
         // This is both IPv6 and multicast. The IPv6 test comes first and the tests exclude each
         // other, so only its message appears.
         cfg.dns.security.sinkhole_address = "ff02::1";
       },
       {"dns.security.sinkhole_address IPv6 sinkholes are not supported yet",
        "dns.security.allowed_domains[1] must be a plain domain name"},
       {"dns.security.blocked_domains are ignored unless dns.security.enabled is true"}},
      {"shield off: one warning for leftovers",
       [](config::Config& cfg) {
         // With both sections off the values are only tested for being empty, so neither the bad
         // address nor the wildcard is an error, and one warning covers both.
         cfg.dns.security.sinkhole_address = "not-an-address";
         cfg.dns.security.blocked_domains = {"*"};
       },
       {},
       {"dns.security fields are ignored unless dns.security.enabled is true"}},
  });
}

// With the path left out, a feed has a url only, or neither source if the url is empty too.
config::DNSBlocklistFeed Feed(std::string id, bool enabled, std::string url,
                              std::string path = "") {
  return {.id = id, .name = "", .enabled = enabled, .url = url, .path = path};
}

// One category is switched on so that the warning about a shield with nothing to block stays out
// of cases about other settings. The change runs last and can override it.
Change Shield(std::function<void(config::DNSShieldConfig&)> change) {
  return [=](config::Config& cfg) {
    cfg.dns.shield.enabled = true;
    cfg.dns.shield.block_ads = true;
    change(cfg.dns.shield);
  };
}

TEST(ValidateDNSShield, SectionSettings) {
  RunCases({
      // Normalisation switches categories on for such a shield; a caller may not have.
      {"nothing to block",
       [](config::Config& cfg) { cfg.dns.shield.enabled = true; },
       {},
       {"dns.shield.enabled is true but no categories, feeds, or managed domains are configured"},
       false},
      {"interval too short",
       Shield([](auto& s) { s.refresh_interval = "10m"; }),
       {"dns.shield.refresh_interval must be at least 15m0s"}},
      {"interval too long",
       Shield([](auto& s) { s.refresh_interval = "169h"; }),
       {"dns.shield.refresh_interval must be no more than 168h0m0s"}},
      {"interval unreadable",
       Shield([](auto& s) { s.refresh_interval = "daily"; }),
       {"dns.shield.refresh_interval must be a duration such as 12h: time: invalid duration "
        "\"daily\""}},
      {"auto refresh without feeds",
       Shield([](auto& s) { s.auto_refresh = true; }),
       {},
       {"dns.shield.auto_refresh is true but no feeds are configured"}},
      {"managed domains: own duplicate text, local names, independent of security list",
       [](config::Config& cfg) {
         // The security list holds the same name as the managed list, yet only the repeat inside
         // the managed list is an error, because each block list check starts with its own
         // duplicate set.
         Blocking({"tracker.example"})(cfg);
         Shield([](auto& s) {
           s.managed_blocked_domains = {"tracker.example", "tracker.example", "lan", "a/b"};
         })(cfg);
         // Moving the local domain away from lan leaves nas.lan as the only name the entry "lan"
         // covers. It has a dot, so it is listed once and gives one error.
         cfg.dns.domain = "home.example";
         cfg.dns.hosts = {Host("nas.lan")};
       },
       {"dns.shield.managed_blocked_domains[1] duplicates another managed blocked domain",
        "dns.shield.managed_blocked_domains[2] must not block dns.hosts[0].hostname",
        "dns.shield.managed_blocked_domains[3] must be a plain domain name"}},
      {"disabled with leftovers",
       [](config::Config& cfg) { cfg.dns.shield.refresh_interval = "1s"; },
       {},
       {"dns.shield fields are ignored unless dns.shield.enabled is true"}},
      {"disabled with only categories",
       [](config::Config& cfg) {
         // Categories are not among the leftovers a disabled shield warns about, unlike feeds,
         // managed domains, auto refresh and the interval.
         cfg.dns.shield.block_ads = true;
         cfg.dns.shield.block_telemetry = true;
       },
       {}},
  });
}

TEST(ValidateDNSShield, Feeds) {
  RunCases({
      {"ids",
       Shield([](auto& s) {
         // Ids are checked on disabled feeds too, so the first two fail. The two f1 feeds each
         // have a path and are enabled, which leaves the repeated id as their only error.
         s.feeds = {Feed("", false, ""), Feed("-x", false, ""), Feed("f1", true, "", "/a"),
                    Feed("f1", true, "", "/b")};
       }),
       {"dns.shield.feeds[0].id is required",
        "dns.shield.feeds[1].id must start with an ASCII letter or digit",
        "dns.shield.feeds[3].id duplicates another DNS shield feed"}},
      {"url or path",
       Shield([](auto& s) {
         // Both sources set and neither set fail the same test. The disabled feed also has neither
         // but is skipped. A faulty feed still counts as enabled, so no warning says that none
         // are.
         s.feeds = {Feed("both", true, "https://lists.example/a", "/var/a"),
                    Feed("neither", true, ""), Feed("off", false, "")};
       }),
       {"dns.shield.feeds[0] must set exactly one of url or path when enabled",
        "dns.shield.feeds[1] must set exactly one of url or path when enabled"}},
      {"url rules",
       Shield([](auto& s) {
         // The ftp address would break the https rule, but a disabled feed's url is not looked at.
         s.feeds = {Feed("plain", true, "http://lists.example/a"),
                    Feed("private", true, "https://192.168.1.2/a"),
                    Feed("creds", true, "https://u:p@lists.example/a"),
                    Feed("off", false, "ftp://10.0.0.1/"),
                    Feed("good", true, "https://lists.example/a")};
       }),
       {"dns.shield.feeds[0].url must use https",
        "dns.shield.feeds[1].url host must be a public address",
        "dns.shield.feeds[2].url must not include credentials"}},
      {"none enabled, auto refresh",
       Shield([](auto& s) {
         // The warning about auto refresh without configured feeds does not join these two, since
         // it needs an empty feed list.
         s.auto_refresh = true;
         s.feeds = {Feed("f1", false, "https://lists.example/a")};
       }),
       {},
       {"dns.shield has feeds configured but none are enabled",
        "dns.shield.auto_refresh is true but no feeds are enabled"}},
  });
}

TEST(DNSLocalNamesForBlockChecks, ListsEveryServedNameInOrder) {
  config::Config cfg = config::Normalize(config::Default());
  cfg.dns.domain = "lan";
  // A host without a dot is listed bare and qualified, one with a dot only as written, and an
  // empty one not at all.
  cfg.dns.hosts = {Host("nas"), Host("www.example.org"), Host("")};
  // Records are listed in one form only. The srv name gets the domain added although it has a dot,
  // while the mx name with a dot stays as it is.
  cfg.dns.records = {Record("txt", "info"), Record("mx", "mail.example.org"),
                     Record("srv", "_sip._udp")};
  cfg.dns.zones = {
      {.id = "z",
       .enabled = true,
       .domain = "corp.example",
       .mode = "local",
       .upstream_servers = {}},
      {.id = "e", .enabled = true, .domain = "", .mode = "local", .upstream_servers = {}}};
  // The comparison covers path, name and order, so a change in the order of the sections fails
  // here.
  EXPECT_EQ(DNSLocalNamesForBlockChecks(cfg),
            (std::vector<DNSLocalName>{{"the local DNS domain", "lan"},
                                       {"the local DNS domain", "lan.lan"},
                                       {"dns.hosts[0].hostname", "nas"},
                                       {"dns.hosts[0].hostname", "nas.lan"},
                                       {"dns.hosts[1].hostname", "www.example.org"},
                                       {"dns.records[0].name", "info.lan"},
                                       {"dns.records[1].name", "mail.example.org"},
                                       {"dns.records[2].name", "_sip._udp.lan"},
                                       {"dns.zones[0].domain", "corp.example"}}));
}

}  // namespace
}  // namespace corvane::validate

namespace corvane::validate {
namespace {

// Long lists go through the open-addressing duplicate set: every repeat, and only repeats,
// is reported, on the later entry.
TEST(ValidateDNSShield, LongListFindsEveryRepeat) {
  config::Config cfg = config::Normalize(config::Default());
  cfg.dns.shield.enabled = true;
  std::vector<std::string> list;
  // These 20000 names are distinct and fill indices 0 to 19999, so the three added below land on
  // 20000 to 20002.
  for (int i = 0; i < 20000; ++i) list.push_back("ads" + std::to_string(i) + ".example");
  list.push_back("ads7.example");
  list.push_back("ads19999.example");
  // A third copy must be reported again, not just the first repeat. With 20003 entries the last
  // 16, from 19987 on, are finished after the main loop, so the repeats are caught there against
  // names such as ads7 that were inserted long before.
  list.push_back("ads7.example");
  cfg.dns.shield.managed_blocked_domains = list;
  Result result;
  ValidateDNSShield(cfg, result);
  EXPECT_EQ(
      result.errors,
      (std::vector<std::string>{
          "dns.shield.managed_blocked_domains[20000] duplicates another managed blocked domain",
          "dns.shield.managed_blocked_domains[20001] duplicates another managed blocked domain",
          "dns.shield.managed_blocked_domains[20002] duplicates another managed blocked "
          "domain"}));
}

}  // namespace
}  // namespace corvane::validate
