// The lines of one instance: error texts, name qualification, the upstream block and
// values that would break out of their line (the security filter's in filter_lines_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/dns_rules.h"
#include "config/normalize.h"
#include "dhcpdns/dnsmasq/lines_test_rig.h"
#include "dhcpdns/dnsmasq/render.h"

namespace corvane::dnsmasq {
namespace {

using testrig::Base;
using testrig::Lan;
using testrig::LinesStarting;
using testrig::Mutate;
using testrig::Policy;
using testrig::Record;
using testrig::RenderDefault;
using testrig::RenderDHCPText;
using testrig::RenderText;

// One fault to provoke: mutate plants it in a fresh Base() configuration, and want is the whole
// text of the error, so a changed word or quote in a message fails the case.
struct ErrorCase {
  const char* name;
  Mutate mutate;
  std::string want;
};

// Renders each case from its own configuration and expects a refusal. A wrong text is only
// recorded and the loop goes on, but a render that succeeds ends the helper through ASSERT_FALSE
// and leaves the later cases unrun. ASSERT macros need a function that returns void, so keep that
// return type.
void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one fault can't hide or cause the error of the next.
    config::Config config = Base();
    c.mutate(config);
    auto artifact = Render(config);
    // The streamed text is evaluated only when the assertion fails, which is when the artifact
    // does hold a value to dereference.
    ASSERT_FALSE(artifact) << artifact->config.str();
    EXPECT_EQ(artifact.error().Text(), c.want);
  }
}

TEST(RenderInstance, ReportsEachUnwritableValue) {
  // The helpers return closures that outlive the call, hence the capture by value; a capture by
  // reference would leave name and values dangling by the time ExpectErrors runs the mutation.
  auto option = [](std::string name, std::vector<std::string> values) {
    return [=](config::Config& c) { Lan(c).dhcp.options = {{"o1", true, name, values}}; };
  };
  // The third field, the reply interface, stays empty here; its own check is covered by the "relay
  // reply" case of the line break test.
  auto relay = [](std::vector<std::string> servers) {
    return [=](config::Config& c) { Lan(c).dhcp.relay = {true, servers, ""}; };
  };
  // The domain is set along with the record because "@" stands for it: the apex cases pass "" to
  // take away what "@" would resolve to.
  auto record = [](config::DNSRecord r, std::string domain = "lan") {
    return [=](config::Config& c) {
      c.dns.domain = domain;
      c.dns.records = {r};
    };
  };
  config::DNSRecord mx = Record("mx", "@", {"@"});
  // Several wants also pin the clean-up done before a check. The option "Bogus" is reported as
  // "bogus", " a,b " as "a,b" and the type " PTR " as "ptr". Values of blanks only count as
  // absent, so a relay with the single server " " has no server at all, and the name " . " is
  // empty once blanks and dots are cut off.
  ExpectErrors({
      {"address without length",
       [](config::Config& c) { Lan(c).interface.address = "192.168.1.1"; },
       R"(parse interface address for network lan: ParsePrefix("192.168.1.1"): no '/')"},
      {"IPv6 gateway", [](config::Config& c) { Lan(c).interface.address = "2001:db8::1/64"; },
       "network lan uses IPv6 DHCP/DNS gateway, which is not supported yet"},
      {"unknown option", option("Bogus", {"1"}),
       R"(render DHCP option o1 on network lan: unsupported DHCP option "bogus")"},
      {"comma in option value", option("mtu", {" a,b "}),
       R"(render DHCP option o1 on network lan: option value "a,b" contains unsafe characters)"},
      {"option without value", option("mtu", {" ", ""}),
       "render DHCP option o1 on network lan: option requires at least one value"},
      {"IPv6 relay server", relay({"2001:db8::1"}),
       R"(render DHCP relay for network lan: server "2001:db8::1" must be an IPv4 literal address)"},
      {"mapped relay server", relay({"::ffff:10.0.0.1"}),
       R"(render DHCP relay for network lan: server "::ffff:10.0.0.1" must be an IPv4 literal address)"},
      {"relay without server", relay({" "}),
       "render DHCP relay for network lan: at least one relay server is required"},
      {"empty record name", record(Record("a", " . ", {"192.168.1.5"})),
       "render DNS record r1: record name is required"},
      {"apex without domain", record(Record("a", "@", {"192.168.1.5"}), ""),
       "render DNS record r1: @ record name requires dns.domain"},
      {"apex target without domain", record(mx, ""),
       "render DNS record r1: @ record name requires dns.domain"},
      {"address without value", record(Record("aaaa", "host", {" "})),
       "render DNS record r1: address record requires at least one IP address"},
      {"two MX targets", record(Record("mx", "@", {"a", "b"})),
       "render DNS record r1: MX record requires exactly one target"},
      {"SRV without target", record(Record("srv", "_sip._tcp", {})),
       "render DNS record r1: SRV record requires exactly one target"},
      {"TXT without value", record(Record("txt", "x", {})),
       "render DNS record r1: TXT record requires at least one value"},
      {"two CNAME targets", record(Record("cname", "x", {"a", "b"})),
       "render DNS record r1: CNAME record requires exactly one target"},
      {"unknown record type", record(Record(" PTR ", "x", {"a"})),
       R"(render DNS record r1: unsupported DNS record type "ptr")"},
      {"network before record",
       [](config::Config& c) {
         // Two faults at once: the record type would be refused by itself, yet the error must be
         // that of the network, whatever order the mutation sets them in.
         c.dns.records = {Record("ptr", "x", {"a"})};
         Lan(c).interface.address = "2001:db8::1/64";
       },
       "network lan uses IPv6 DHCP/DNS gateway, which is not supported yet"},
  });
}

// Each object here has a value that is refused when enabled, such as an unknown option, an empty
// record name or a line break in a zone or a server. Being disabled, they must neither fail the
// render nor leave a trace in the text.
TEST(RenderInstance, IgnoresDisabledObjectsWithoutChecks) {
  std::string text = RenderText([](config::Config& c) {
    Lan(c).dhcp.options = {{"o", false, "no-such", {}}};
    config::DNSRecord record = Record("no-such", "", {});
    record.enabled = false;
    c.dns.records = {record};
    c.dns.zones = {{"z", false, "x\ny", "local", {}}};
    c.dns.device_policies = {Policy("p", false, {"a\nb"})};
  });
  EXPECT_EQ(text.find("no-such"), std::string::npos);
  // The tag of a device policy is written as device_x5f followed by its id, as with kids in the
  // hosts test below, so this is what policy p would have left behind.
  EXPECT_EQ(text.find("device_x5fp"), std::string::npos);
}

TEST(RenderInstance, QualifiesRecordNamesAndTargets) {
  struct Case {
    std::string type, name, target, domain, want;
  } cases[] = {
      {"cname", "nas", "files", "lan", "cname=nas.lan,files.lan"},
      {"cname", "nas.lan", "nas.LAN", "lan", "cname=nas.lan,nas.LAN"},
      {"cname", "NAS.Lan", "printer.example.org", ".lan.", "cname=NAS.Lan,printer.example.org"},
      {"cname", "@", "www", "lan", "cname=lan,www.lan"},
      {"cname", " .www. ", "x", "", "cname=www,x"},
      {"srv", "_sip._tcp", "pbx", "lan", "srv-host=_sip._tcp.lan,pbx.lan,0,0,0"},
      {"srv", "_sip._tcp.example", "pbx.example", "lan",
       "srv-host=_sip._tcp.example,pbx.example.lan,0,0,0"},
      {"mx", "@", "mail", "lan", "mx-host=lan,mail.lan,0"},
      {"txt", "_dmarc.mail", "v=DMARC1", "lan", "txt-record=_dmarc.mail,v=DMARC1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.name);
    std::string text = RenderText([&](config::Config& cfg) {
      cfg.dns.domain = c.domain;
      cfg.dns.records = {Record(c.type, c.name, {c.target})};
    });
    // The newlines on both sides make the match a whole line, so a longer name that merely ends
    // the same can't pass; the record must also be the last line of the text.
    EXPECT_TRUE(text.ends_with("\n" + c.want + "\n")) << text;
  }
}

TEST(RenderInstance, ChoosesUpstreamBlockPerInstance) {
  // The names of DHCP clients are asked where they are known, whatever the upstream.
  auto upstream = [](const std::string& text) {
    std::vector<std::string> lines = LinesStarting(text, "no-resolv");
    for (std::string prefix : {"server=", "# VRF", "# using"}) {
      for (auto& line : LinesStarting(text, prefix)) {
        if (!line.ends_with("127.0.0.1#10054")) lines.push_back(line);
      }
    }
    return lines;
  };
  config::Config config = Base();
  config.dns.privacy = {"quad9", "dot", false};
  // A copy and not a reference: the edits below must leave lan as it is, and push_back may move
  // the networks. Only id, interface name and VRF change, so both networks keep the same address.
  config::NetworkConfig vrf = Lan(config);
  vrf.id = "blue";
  vrf.interface.name = "eth9";
  vrf.interface.vrf = config::VRFConfig{"blue", 10};
  config.networks.push_back(vrf);
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  // With quad9 over dot the first instance doesn't name an outside server itself but sends its
  // queries to port 5335 on loopback.
  EXPECT_EQ(upstream(artifact->instances[0].config.str()),
            (std::vector<std::string>{"no-resolv", "server=127.0.0.1#5335"}));
  ASSERT_EQ(artifact->instances.size(), 3U);
  // The second instance, which serves DHCP, ignores resolv.conf and gets no upstream of its own.
  EXPECT_EQ(upstream(artifact->instances[1].config.str()), (std::vector<std::string>{"no-resolv"}));
  // The VRF adds a third instance. It gets a note in place of a server line, so the upstream
  // chosen for the first instance must not turn up here.
  EXPECT_EQ(upstream(artifact->instances[2].config.str()),
            (std::vector<std::string>{"no-resolv",
                                      "# VRF DNS forwarding requires a VRF egress resolver path; "
                                      "local records remain served."}));

  // The one choice here without no-resolv: dnsmasq has to read resolv.conf for the system resolver
  // to be used.
  EXPECT_EQ(upstream(RenderText([](config::Config& c) {
              c.dns.privacy = {"isp", "plain", false};
            })),
            (std::vector<std::string>{"# using system resolver from resolv.conf"}));
  // Blanks around a server are trimmed, the empty entry yields no line, and a port given after #
  // is kept.
  EXPECT_EQ(upstream(RenderText([](config::Config& c) {
              c.dns.privacy = {"custom", "plain", false};
              c.dns.upstream_servers = {" 192.0.2.1 ", "", "192.0.2.2#5353"};
            })),
            (std::vector<std::string>{"no-resolv", "server=192.0.2.1", "server=192.0.2.2#5353"}));
  // NAT64 alone is enough to send queries to the resolver on port 5335; the mutation leaves the
  // privacy settings as Base() has them.
  EXPECT_EQ(upstream(RenderText([](config::Config& c) { c.nat.nat64.enabled = true; })),
            (std::vector<std::string>{"no-resolv", "server=127.0.0.1#5335"}));
}

TEST(RenderInstance, WritesLoggingAndFilterOnlyWhenFiltering) {
  const std::string plain = RenderText([](config::Config&) {});
  EXPECT_EQ(plain.find("log-queries"), std::string::npos);
  EXPECT_EQ(plain.find("stop-dns-rebind"), std::string::npos);
  const std::string shield = RenderText([](config::Config& c) { c.dns.shield.enabled = true; });
  // Searched as one string, so the three logging lines must stand together and in this order.
  EXPECT_NE(shield.find("log-queries=extra\nlog-async=25\n"
                        "log-facility=/var/log/vantel-router/dnsmasq/vantel-dnsmasq.log\n"),
            std::string::npos);
  EXPECT_NE(shield.find("# DNS security filtering\nstop-dns-rebind\n"), std::string::npos);
}

// Code 252 has no name in dnsmasq's option list, so WPAD must be written as a number, while mtu
// goes by name with the option: prefix. The name in the configuration is matched regardless of
// case.
TEST(RenderInstance, WritesWPADByOptionNumber) {
  std::string text = RenderDHCPText([](config::Config& c) {
    Lan(c).dhcp.options = {{"w", true, "WPAD", {"http://w/p.dat"}}, {"m", true, "mtu", {"1400"}}};
  });
  EXPECT_EQ(LinesStarting(text, "dhcp-option=tag:lan,2"),
            (std::vector<std::string>{"dhcp-option=tag:lan,252,http://w/p.dat"}));
  EXPECT_EQ(LinesStarting(text, "dhcp-option=tag:lan,option:mtu"),
            (std::vector<std::string>{"dhcp-option=tag:lan,option:mtu,1400"}));
}

// The DNS hosts and the DHCP hosts (static leases and device policy tags) go into texts of
// their own, which the main texts name the directories of: the DNS hosts for both instances
// (the DHCP one gives no lease a name they hold), the DHCP hosts for the DHCP instance; a
// value that a hosts file would split or cut is refused.
TEST(RenderInstance, WritesHostsAndDHCPHostsIntoTextsOfTheirOwn) {
  config::Config config = Base();
  config.dns.domain = "lan";
  // A single label is listed both bare and with the domain (nas nas.lan), a dotted name only as
  // given.
  config.dns.hosts = {{"h1", "nas", "192.168.1.5"}, {"h2", "printer.example.org", "2001:db8::7"}};
  Lan(config).dhcp.static_leases = {{"s1", "AA:BB:CC:DD:EE:FF", "192.168.1.9", "cam"},
                                    {"s2", "02:00:00:00:00:01", "192.168.1.10", ""}};
  config.dns.device_policies = {Policy("kids", true, {"192.0.2.53"})};
  // The first address is that of lease s2 written with dashes. Both forms must be brought to lower
  // case with colons, so that tag and lease end up on one line; the second address has no lease
  // and gets a line with the tag alone.
  config.dns.device_policies[0].resolved_macs = {"02-00-00-00-00-01", "02:00:00:00:00:02"};
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  ASSERT_EQ(artifact->instances.size(), 2U);
  const Instance& dns = artifact->instances[0];
  const Instance& dhcp = artifact->instances[1];
  for (const Instance* instance : {&dns, &dhcp}) {
    EXPECT_EQ(instance->hosts.str(), "192.168.1.5 nas nas.lan\n2001:db8::7 printer.example.org\n");
    const std::string main = instance->config.str();
    EXPECT_TRUE(LinesStarting(main, "host-record=").empty());
    EXPECT_TRUE(LinesStarting(main, "dhcp-host=").empty());
  }
  EXPECT_TRUE(dns.dhcp_hosts.empty());
  EXPECT_EQ(dhcp.dhcp_hosts.str(),
            "aa:bb:cc:dd:ee:ff,cam,192.168.1.9,infinite\n"
            "02:00:00:00:00:01,set:device_x5fkids,192.168.1.10,infinite\n"
            "02:00:00:00:00:02,set:device_x5fkids\n");
  EXPECT_EQ(
      LinesStarting(dns.config.str(), "hostsdir="),
      (std::vector<std::string>{"hostsdir=/run/vantel-router-dnsmasq/vantel-dnsmasq.hosts.d"}));
  EXPECT_TRUE(LinesStarting(dns.config.str(), "dhcp-hostsdir=").empty());
  EXPECT_EQ(LinesStarting(dhcp.config.str(), "hostsdir="),
            (std::vector<std::string>{
                "hostsdir=/run/vantel-router-dnsmasq/vantel-dnsmasq-dhcp.hosts.d"}));
  EXPECT_EQ(LinesStarting(dhcp.config.str(), "dhcp-hostsdir="),
            (std::vector<std::string>{
                "dhcp-hostsdir=/run/vantel-router-dnsmasq/vantel-dnsmasq-dhcp.dhcp-hosts.d"}));
  // Blanks separate the fields of a hosts file and # starts a comment, so "na s" would become two
  // names and the address would lose its tail. These characters have an error text of their own,
  // apart from the "unsafe characters" one for line breaks.
  ExpectErrors({
      {"space in a hostname",
       [](config::Config& c) {
         c.dns.hosts = {{"h1", "na s", "192.168.1.5"}};
       },
       R"(render DNS host h1: hostname "na s" cannot be written into a hosts file)"},
      {"comment in an address",
       [](config::Config& c) {
         c.dns.hosts = {{"h1", "nas", "192.168.1.5#x"}};
       },
       R"(render DNS host h1: address "192.168.1.5#x" cannot be written into a hosts file)"},
  });
}

// Tries every field below with every breaker. A line break inside a value would let its rest be
// read as a directive of its own, such as dhcp-script, so the render must fail and name the field.
TEST(RenderInstance, RefusesLineBreaksInEveryWrittenValue) {
  struct Case {
    const char* field;
    std::function<void(config::Config&, const std::string&)> set;
    std::string want;  // with %s for the quoted value
  };
  // Each setter also switches on what is needed for its value to be reached. Many breakers are
  // malformed as addresses too, yet the wanted text is the one about unsafe characters, so that
  // check has to come before any complaint about the format.
  const std::vector<Case> cases = {
      {"interface name", [](config::Config& c, const std::string& v) { Lan(c).interface.name = v; },
       "render network lan: interface name %s contains unsafe characters"},
      {"range start", [](config::Config& c, const std::string& v) { Lan(c).dhcp.range_start = v; },
       "render network lan: DHCP range start %s contains unsafe characters"},
      {"range end", [](config::Config& c, const std::string& v) { Lan(c).dhcp.range_end = v; },
       "render network lan: DHCP range end %s contains unsafe characters"},
      {"dns server", [](config::Config& c, const std::string& v) { Lan(c).dhcp.dns_server = v; },
       "render network lan: DNS server %s contains unsafe characters"},
      {"policy server",
       [](config::Config& c, const std::string& v) {
         Lan(c).dns_policy = {"custom", {v}};
       },
       "render network lan: DNS server %s contains unsafe characters"},
      {"lease mac",
       [](config::Config& c, const std::string& v) {
         Lan(c).dhcp.static_leases = {{"s1", v, "192.168.1.9", ""}};
       },
       "render static lease s1 on network lan: MAC address %s contains unsafe characters"},
      {"lease hostname",
       [](config::Config& c, const std::string& v) {
         Lan(c).dhcp.static_leases = {{"s1", "02:00:00:00:00:01", "192.168.1.9", v}};
       },
       "render static lease s1 on network lan: hostname %s contains unsafe characters"},
      {"lease ip",
       [](config::Config& c, const std::string& v) {
         Lan(c).dhcp.static_leases = {{"s1", "02:00:00:00:00:01", v, ""}};
       },
       "render static lease s1 on network lan: IP address %s contains unsafe characters"},
      {"relay reply",
       [](config::Config& c, const std::string& v) {
         // The server is a valid IPv4 address, since a relay without one is refused for that
         // reason instead.
         Lan(c).dhcp.relay = {true, {"10.0.0.1"}, v};
       },
       "render DHCP relay for network lan: reply interface %s contains unsafe characters"},
      {"domain", [](config::Config& c, const std::string& v) { c.dns.domain = v; },
       "render DNS settings: domain %s contains unsafe characters"},
      {"upstream",
       [](config::Config& c, const std::string& v) {
         // The upstream_servers list is what the custom choice draws on, so the value is set
         // together with it.
         c.dns.privacy = {"custom", "plain", false};
         c.dns.upstream_servers = {v};
       },
       "render DNS settings: upstream server %s contains unsafe characters"},
      {"sinkhole",
       [](config::Config& c, const std::string& v) {
         c.dns.security = {true, v, {}, {}};
       },
       "render DNS settings: sinkhole address %s contains unsafe characters"},
      {"local zone",
       [](config::Config& c, const std::string& v) {
         c.dns.zones = {{"z1", true, v, "local", {}}};
       },
       "render DNS zone z1: domain %s contains unsafe characters"},
      {"zone server",
       [](config::Config& c, const std::string& v) {
         c.dns.zones = {{"z1", true, "corp", "forward", {v}}};
       },
       "render DNS zone z1: upstream server %s contains unsafe characters"},
      {"host name",
       [](config::Config& c, const std::string& v) {
         c.dns.hosts = {{"h1", v, "192.168.1.5"}};
       },
       "render DNS host h1: hostname %s contains unsafe characters"},
      {"host address",
       [](config::Config& c, const std::string& v) {
         c.dns.hosts = {{"h1", "nas", v}};
       },
       "render DNS host h1: address %s contains unsafe characters"},
      {"record name",
       [](config::Config& c, const std::string& v) {
         c.dns.records = {Record("a", v, {"192.168.1.5"})};
       },
       "render DNS record r1: name %s contains unsafe characters"},
      {"record value",
       [](config::Config& c, const std::string& v) { c.dns.records = {Record("txt", "t", {v})}; },
       "render DNS record r1: value %s contains unsafe characters"},
      {"device policy server",
       [](config::Config& c, const std::string& v) {
         c.dns.device_policies = {Policy("p1", true, {v})};
       },
       "render DNS device policy p1: server %s contains unsafe characters"},
      {"delegated DNS server",
       [](config::Config& c, const std::string& v) {
         // The delegated DNS server is written for router advertisements, which takes IPv6
         // enabled, the delegation mode and a prefix entry that refers to network lan.
         c.ipv6.enabled = true;
         c.ipv6.mode = "dhcpv6-pd";
         c.ipv6.prefix_delegation.dns_servers = {v};
         c.ipv6.lan_prefixes = {{"lan", true, 0, false, false, true}};
       },
       "render IPv6 router advertisements for network lan: DNS server %s contains unsafe "
       "characters"},
      {"option value",
       [](config::Config& c, const std::string& v) {
         Lan(c).dhcp.options = {{"o1", true, "tftp-server", {v}}};
       },
       "render DHCP option o1 on network lan: option value %s contains unsafe characters"},
  };
  struct Breaker {
    std::string text, quoted;
  };
  // The quoted forms are raw strings: the backslash is a character of the expected message, not an
  // escape. The last text passes its length of 3, because a string built from the bare literal
  // would stop at the NUL and hold just "x", a harmless value.
  const Breaker breakers[] = {{std::string("x\ndhcp-script=/tmp/x"), R"("x\ndhcp-script=/tmp/x")"},
                              {std::string("x\rconf-file=/tmp/x"), R"("x\rconf-file=/tmp/x")"},
                              {std::string("x\0y", 3), R"("x\x00y")"}};
  for (const Case& c : cases) {
    for (const Breaker& b : breakers) {
      SCOPED_TRACE(std::string(c.field) + " " + b.quoted);
      config::Config config = Base();
      c.set(config, b.text);
      auto artifact = Render(config);
      ASSERT_FALSE(artifact) << artifact->config.str();
      std::string want = c.want;
      // Puts the quoted value in place of the two characters %s, giving for instance: interface
      // name "x\x00y" contains unsafe characters. Every want must contain %s, as replace throws
      // when find comes back with npos.
      want.replace(want.find("%s"), 2, b.quoted);
      EXPECT_EQ(artifact.error().Text(), want);
    }
  }
}

}  // namespace
}  // namespace corvane::dnsmasq
