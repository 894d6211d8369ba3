// The lines of one instance: error texts, name qualification, the upstream block, the
// security filter and values that would break out of their line.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/dns_rules.h"
#include "config/normalize.h"
#include "dhcpdns/dnsmasq/render.h"

namespace corvane::dnsmasq {
namespace {

using Mutate = std::function<void(config::Config&)>;

// One LAN with DHCP, DNS over plain quad9, nothing else.
config::Config Base() {
  config::Config config;
  config::NetworkConfig lan;
  lan.id = "lan";
  lan.interface.name = "eth1";
  lan.interface.role = "lan";
  lan.interface.mode = "static";
  lan.interface.address = "192.168.1.1/24";
  lan.dhcp.enabled = true;
  lan.dhcp.range_start = "192.168.1.100";
  lan.dhcp.range_end = "192.168.1.200";
  config.networks = {lan};
  config.dns.privacy = {"quad9", "plain", false};
  return config;
}

config::NetworkConfig& Lan(config::Config& c) { return c.networks[0]; }

config::DNSRecord Record(std::string type, std::string name, std::vector<std::string> values) {
  config::DNSRecord record;
  record.id = "r1";
  record.enabled = true;
  record.type = std::move(type);
  record.name = std::move(name);
  record.values = std::move(values);
  return record;
}

// A custom-mode policy on the network lan with one resolved MAC address.
config::DNSDevicePolicy Policy(std::string id, bool enabled, std::vector<std::string> servers) {
  config::DNSDevicePolicy policy;
  policy.id = std::move(id);
  policy.enabled = enabled;
  policy.network_id = "lan";
  policy.mode = "custom";
  policy.servers = std::move(servers);
  policy.resolved_macs = {"02:00:00:00:00:01"};
  return policy;
}

Instance RenderDefault(const Mutate& mutate) {
  config::Config config = Base();
  mutate(config);
  auto artifact = Render(config);
  EXPECT_TRUE(artifact) << artifact.error().Text();
  return artifact ? artifact->instances.at(0) : Instance{};
}

// The main text.
std::string RenderText(const Mutate& mutate) { return RenderDefault(mutate).config.str(); }

// The main text of the instance that serves the DHCP of Base's network.
std::string RenderDHCPText(const Mutate& mutate) {
  config::Config config = Base();
  mutate(config);
  auto artifact = Render(config);
  EXPECT_TRUE(artifact) << artifact.error().Text();
  if (!artifact || artifact->instances.size() < 2) return "";
  EXPECT_EQ(artifact->instances[1].id, "dhcp");
  return artifact->instances[1].config.str();
}

// The block list's text.
std::string RenderBlocked(const Mutate& mutate) { return RenderDefault(mutate).blocked.str(); }

// The lines of `text` that start with `prefix`.
std::vector<std::string> LinesStarting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    if (line.starts_with(prefix)) lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

// The block list's lines one name each: "address=/a/b/#" as "address=/a/#" and
// "address=/b/#", "local=/a/b/" as "local=/a/" and "local=/b/", each line under dnsmasq's
// limit of 1024 bytes.
std::vector<std::string> PerName(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : LinesStarting(text, "")) {
    EXPECT_LE(line.size(), 1024U);
    const size_t first = line.find('/');
    const size_t last = line.rfind('/');
    const std::string head = line.substr(0, first + 1);
    const std::string tail = line.substr(last);
    std::string_view names = std::string_view(line).substr(first + 1, last - first - 1);
    while (!names.empty()) {
      const size_t slash = names.find('/');
      out.push_back(head + std::string(names.substr(0, slash)) + tail);
      names.remove_prefix(slash == std::string_view::npos ? names.size() : slash + 1);
    }
  }
  return out;
}

struct ErrorCase {
  const char* name;
  Mutate mutate;
  std::string want;
};

void ExpectErrors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = Base();
    c.mutate(config);
    auto artifact = Render(config);
    ASSERT_FALSE(artifact) << artifact->config.str();
    EXPECT_EQ(artifact.error().Text(), c.want);
  }
}

TEST(RenderInstance, ReportsEachUnwritableValue) {
  auto option = [](std::string name, std::vector<std::string> values) {
    return [=](config::Config& c) { Lan(c).dhcp.options = {{"o1", true, name, values}}; };
  };
  auto relay = [](std::vector<std::string> servers) {
    return [=](config::Config& c) { Lan(c).dhcp.relay = {true, servers, ""}; };
  };
  auto record = [](config::DNSRecord r, std::string domain = "lan") {
    return [=](config::Config& c) {
      c.dns.domain = domain;
      c.dns.records = {r};
    };
  };
  config::DNSRecord mx = Record("mx", "@", {"@"});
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
         c.dns.records = {Record("ptr", "x", {"a"})};
         Lan(c).interface.address = "2001:db8::1/64";
       },
       "network lan uses IPv6 DHCP/DNS gateway, which is not supported yet"},
  });
}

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
  config::NetworkConfig vrf = Lan(config);
  vrf.id = "blue";
  vrf.interface.name = "eth9";
  vrf.interface.vrf = config::VRFConfig{"blue", 10};
  config.networks.push_back(vrf);
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(upstream(artifact->instances[0].config.str()),
            (std::vector<std::string>{"no-resolv", "server=127.0.0.1#5335"}));
  ASSERT_EQ(artifact->instances.size(), 3U);
  EXPECT_EQ(upstream(artifact->instances[1].config.str()), (std::vector<std::string>{"no-resolv"}));
  EXPECT_EQ(upstream(artifact->instances[2].config.str()),
            (std::vector<std::string>{"no-resolv",
                                      "# VRF DNS forwarding requires a VRF egress resolver path; "
                                      "local records remain served."}));

  EXPECT_EQ(upstream(RenderText([](config::Config& c) {
              c.dns.privacy = {"isp", "plain", false};
            })),
            (std::vector<std::string>{"# using system resolver from resolv.conf"}));
  EXPECT_EQ(upstream(RenderText([](config::Config& c) {
              c.dns.privacy = {"custom", "plain", false};
              c.dns.upstream_servers = {" 192.0.2.1 ", "", "192.0.2.2#5353"};
            })),
            (std::vector<std::string>{"no-resolv", "server=192.0.2.1", "server=192.0.2.2#5353"}));
  EXPECT_EQ(upstream(RenderText([](config::Config& c) { c.nat.nat64.enabled = true; })),
            (std::vector<std::string>{"no-resolv", "server=127.0.0.1#5335"}));
}

// Every question about a blocked name stays with dnsmasq: the sinkhole by default answers A
// and AAAA with 0.0.0.0 and ::, a sinkhole address of its own its family and "#" the other,
// and the local line every other type without data. The main text names the block list's
// file, and only where there are blocked names.
TEST(RenderInstance, SinkholesBlockedNamesInBothFamilies) {
  auto blocking = [](std::string sinkhole) {
    return [=](config::Config& c) {
      c.dns.security = {true, sinkhole, {"ads.example.com", "tracker.net"}, {"example.com"}};
    };
  };
  const struct {
    const char* sinkhole;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {"address=/tracker.net/#", "local=/tracker.net/"}},
      {"0.0.0.0", {"address=/tracker.net/#", "local=/tracker.net/"}},
      {"::", {"address=/tracker.net/#", "local=/tracker.net/"}},
      {"192.0.2.1",
       {"address=/tracker.net/192.0.2.1", "address=/tracker.net/#", "local=/tracker.net/"}},
      {"2001:db8::1",
       {"address=/tracker.net/2001:db8::1", "address=/tracker.net/#", "local=/tracker.net/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinkhole);
    const Instance instance = RenderDefault(blocking(c.sinkhole));
    EXPECT_EQ(LinesStarting(instance.blocked.str(), ""), c.lines);
    EXPECT_EQ(LinesStarting(instance.config.str(), "server=/e"),
              (std::vector<std::string>{"server=/example.com/#"}));
    EXPECT_EQ(
        LinesStarting(instance.config.str(), "conf-file="),
        (std::vector<std::string>{"conf-file=/run/vantel-router/dnsmasq/vantel-dnsmasq.blocked"}));
    EXPECT_TRUE(LinesStarting(instance.config.str(), "address=").empty());
  }
  const Instance allowed_only = RenderDefault([](config::Config& c) {
    c.dns.security = {true, "", {"ads.example.com"}, {"example.com"}};
  });
  EXPECT_TRUE(allowed_only.blocked.empty());
  EXPECT_TRUE(LinesStarting(allowed_only.config.str(), "conf-file=").empty());
}

TEST(RenderInstance, SinkholesEveryEffectiveBlockedDomainInOrder) {
  config::Config config = Base();
  config.dns.security.enabled = true;
  config.dns.security.blocked_domains = {"b.test", "A.test.", "a.test", "x.allowed", "c.example"};
  config.dns.security.allowed_domains = {"Allowed"};
  config.dns.shield.enabled = true;
  config.dns.shield.block_ads = true;
  config.dns.shield.block_telemetry = true;
  config.dns.shield.managed_blocked_domains = {"zz.test", "b.test", "allowed", "m.test"};
  std::vector<std::string> want;
  for (const std::string& domain :
       config::EffectiveDNSBlockedDomains(config::Normalize(config).dns)) {
    if (domain == "allowed" || domain.ends_with(".allowed")) continue;
    want.push_back("address=/" + domain + "/#");
  }
  ASSERT_GT(want.size(), 20u);  // the built-in lists are in
  auto artifact = Render(config);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(PerName(artifact->instances[0].blocked.str()),
            [&] {
              std::vector<std::string> lines = want;
              for (const std::string& line : want) {
                lines.push_back("local" + line.substr(7, line.size() - 8));
              }
              return lines;
            }());
  // The entries for a caller that normalised already, with the lists in the copy or beside
  // it, give the same artifact.
  for (auto once : {RenderNormalized(config::Normalize(config)),
                    RenderNormalized(config::NormalizeWithoutDomainLists(config), config.dns)}) {
    ASSERT_TRUE(once) << once.error().Text();
    EXPECT_EQ(*once, *artifact);
  }
}

// A long block list is held as its names, not as its lines: its text, which every instance
// shares, is made from the names as it is read, and reads the same after the document it
// came from is gone (short names of the security list, kept inside their strings, among
// them), whatever the document or where the lines' parts are cut.
TEST(RenderInstance, FilterLinesOutliveTheDocument) {
  const auto document = [] {
    config::Config config = Base();
    config::NetworkConfig blue = config.networks[0];
    blue.id = "blue";
    blue.interface.name = "eth2";
    blue.interface.address = "192.168.2.1/24";
    blue.interface.vrf = config::VRFConfig{"blue", 100};
    config.networks.push_back(blue);
    config.dns.security.enabled = true;
    config.dns.security.blocked_domains = {"b.test", "A.Test.", "c.example"};
    config.dns.shield.enabled = true;
    std::vector<std::string> names;
    for (int i = 0; i < 2500; ++i) names.push_back("n" + std::to_string(i) + ".feed.example");
    config.dns.shield.managed_blocked_domains = names;
    return config;
  };
  std::vector<std::string> want;
  {
    const config::Config config = document();
    auto live = Render(config);
    ASSERT_TRUE(live) << live.error().Text();
    ASSERT_EQ(live->instances.size(), 3U);  // default, dhcp and blue: the DHCP one blocks none
    EXPECT_TRUE(live->instances[1].blocked.empty());
    for (const Instance& instance : live->instances) {
      if (!instance.blocked.empty()) want.push_back(std::string(instance.blocked));
    }
  }
  std::optional<Artifact> artifact;
  {
    config::Config config = document();
    auto rendered = Render(config);
    ASSERT_TRUE(rendered) << rendered.error().Text();
    artifact = std::move(*rendered);
  }
  for (size_t i = 0; i < want.size(); ++i) {
    const base::SharedText& text = artifact->instances[i == 0 ? 0 : 2].blocked;
    EXPECT_NE(text.source(), nullptr);
    EXPECT_EQ(text.identity(), artifact->instances[0].blocked.identity());
    EXPECT_EQ(text.size(), want[i].size());
    EXPECT_TRUE(text == std::string_view(want[i])) << "instance " << i;
    EXPECT_EQ(PerName(text.str()).size(), 2 * (2500 + 3U));
  }
  const std::vector<std::string> names = PerName(want[0]);
  EXPECT_EQ(std::ranges::count(names, "address=/a.test/#"), 1);
}

// The sort looks at the first eight bytes first: names that share them, names shorter
// than eight bytes and names that are prefixes of others must still come out in byte
// order, each once.
TEST(RenderInstance, SinkholesInByteOrderWhateverTheNamesShare) {
  std::vector<std::string> names = {"abcdefgh.test",
                                    "abcdefgh",
                                    "abcdefg",
                                    "abcdefgh-x.test",
                                    "abcdefga",
                                    "abc",
                                    "ab",
                                    "abcdefgh.tesu",
                                    "b",
                                    "a-b",
                                    "a_b",
                                    "abcdefgh.test",
                                    "z9.example",
                                    "0.example",
                                    "a",
                                    "abcdefgh-a.test"};
  // Many names whose first eight bytes repeat in runs, in an order far from sorted.
  for (int i = 0; i < 3000; ++i) {
    // std::string on the left: GCC 12 -O3 gives a false -Wrestrict for "n" + std::string.
    names.push_back(std::string("n")
                        .append(std::to_string((i * 7919) % 3000))
                        .append(".zone")
                        .append(std::to_string(i % 13)));
  }
  std::string text = RenderBlocked([&](config::Config& c) {
    c.dns.shield.enabled = true;
    c.dns.shield.managed_blocked_domains = names;
  });
  std::vector<std::string> sorted = names;
  std::ranges::sort(sorted);
  sorted.erase(std::ranges::unique(sorted).begin(), sorted.end());
  std::vector<std::string> want;
  for (const std::string& name : sorted) want.push_back("address=/" + name + "/#");
  std::vector<std::string> addresses = PerName(text);
  std::erase_if(addresses, [](const std::string& line) { return line.starts_with("local="); });
  EXPECT_EQ(addresses, want);
}

TEST(RenderInstance, WritesOnlyPlainDNSNamesIntoFilterLines) {
  const std::string long_label(64, 'a');
  const Instance instance = RenderDefault([&](config::Config& c) {
    c.dns.shield.enabled = true;
    c.dns.shield.managed_blocked_domains = {"#",
                                            "a/b.test",
                                            "white space.test",
                                            "a..b.test",
                                            long_label + ".test",
                                            "ok_host-1.test",
                                            std::string(63, 'b') + ".test"};
    c.dns.security.allowed_domains = {"#", "allowed/x", "ok.example"};
  });
  EXPECT_EQ(PerName(instance.blocked.str()),
            (std::vector<std::string>{"address=/" + std::string(63, 'b') + ".test/#",
                                      "address=/ok_host-1.test/#",
                                      "local=/" + std::string(63, 'b') + ".test/",
                                      "local=/ok_host-1.test/"}));
  EXPECT_EQ(LinesStarting(instance.config.str(), "server=/o"),
            (std::vector<std::string>{"server=/ok.example/#"}));
}

TEST(RenderInstance, WritesLoggingAndFilterOnlyWhenFiltering) {
  const std::string plain = RenderText([](config::Config&) {});
  EXPECT_EQ(plain.find("log-queries"), std::string::npos);
  EXPECT_EQ(plain.find("stop-dns-rebind"), std::string::npos);
  const std::string shield = RenderText([](config::Config& c) { c.dns.shield.enabled = true; });
  EXPECT_NE(shield.find("log-queries=extra\nlog-async=25\n"
                        "log-facility=/var/log/vantel-router/dnsmasq/vantel-dnsmasq.log\n"),
            std::string::npos);
  EXPECT_NE(shield.find("# DNS security filtering\nstop-dns-rebind\n"), std::string::npos);
}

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
  config.dns.hosts = {{"h1", "nas", "192.168.1.5"}, {"h2", "printer.example.org", "2001:db8::7"}};
  Lan(config).dhcp.static_leases = {{"s1", "AA:BB:CC:DD:EE:FF", "192.168.1.9", "cam"},
                                    {"s2", "02:00:00:00:00:01", "192.168.1.10", ""}};
  config.dns.device_policies = {Policy("kids", true, {"192.0.2.53"})};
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

TEST(RenderInstance, RefusesLineBreaksInEveryWrittenValue) {
  struct Case {
    const char* field;
    std::function<void(config::Config&, const std::string&)> set;
    std::string want;  // with %s for the quoted value
  };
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
         Lan(c).dhcp.relay = {true, {"10.0.0.1"}, v};
       },
       "render DHCP relay for network lan: reply interface %s contains unsafe characters"},
      {"domain", [](config::Config& c, const std::string& v) { c.dns.domain = v; },
       "render DNS settings: domain %s contains unsafe characters"},
      {"upstream",
       [](config::Config& c, const std::string& v) {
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
      want.replace(want.find("%s"), 2, b.quoted);
      EXPECT_EQ(artifact.error().Text(), want);
    }
  }
}

}  // namespace
}  // namespace corvane::dnsmasq
