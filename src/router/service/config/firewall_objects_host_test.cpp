// One preparation in the router lab: dynamic aliases resolved by the service's own resolver
// against the lab's dnsmasq and by downloads from the lab's web server, both in the WAN
// namespace.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/netaddr/ip.h"
#include "config/default.h"
#include "router/service/config/config_apply_fixture_test.h"
#include "router/service/dns/resolver.h"
#include "router/store/sqlite_store.h"
#include "testing/netns_lab.h"

namespace corvane::service {
namespace {

// One line per alias with the values in their stored order, so the comparison also checks sorting.
// The error part appears only when there is one, so a line without it shows that no source failed.
// The resolve times are left out because they change with each run.
std::string Written(const config::AddressAlias& a) {
  std::string out = a.id + " " + a.resolve_status + " ttl=" + std::to_string(a.resolved_ttl_seconds);
  for (const auto& v : a.resolved_values) out += " " + v;
  if (!a.resolve_error.empty()) out += " error=" + a.resolve_error;
  return out + "\n";
}

TEST(PreparationLab, ResolvesHostNamesAndDownloadsTablesFromTheWAN) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto started = testing::RouterLab::Start();
  ASSERT_TRUE(started) << started.error().Text();
  testing::RouterLab& lab = **started;
  const std::string server = testing::RouterLab::WanLink(0).peer_v4;
  // The two cdn records carry different TTLs, 600 and 120, and the alias is expected to take the
  // smaller. The 300 of feeds.lab.test must not show up anywhere, because that name is only a
  // download host and not an entry in fqdns.
  ASSERT_TRUE(lab.StartWanDNSRecords({
      {.name = "cdn.lab.test", .address = "198.51.100.20", .ttl = 600},
      {.name = "cdn.lab.test", .address = "2001:db8::20", .ttl = 120},
      {.name = "feeds.lab.test", .address = server, .ttl = 300},
  }));
  // At most 50 tries with 50 ms between them, so about 2.5 s of waiting plus the time the queries
  // take. Without this wait the preparation could ask before the server listens and report failed
  // lookups.
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {  // dnsmasq binds its address just after it forked
    up = testing::RouterLab::QueryA(lab.router(), server, "cdn.lab.test").has_value();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "the lab's DNS server never answered";
  auto web = lab.StartWanWeb();
  ASSERT_TRUE(web) << web.error().Text();
  (*web)->Handle("/block.txt", [](const testing::HttpRequestRecord&) {
    return testing::HttpReply::Text(200, "# lab feed\n203.0.113.0/24\n198.51.100.7, 203.0.113.9\n");
  });
  (*web)->Handle("/broken.txt", [](const testing::HttpRequestRecord&) {
    return testing::HttpReply::Text(200, "203.0.113.1\nnot-an-address\n");
  });
  const std::string resolv = lab.dir() + "/resolv.conf";
  std::ofstream(resolv) << "nameserver " << server << "\n";

  // The callback returns its failures as errors because gtest's ASSERT macros need a function that
  // returns void. The check after the call reports them.
  auto prepared = lab.RunInRouter(
      [&]() -> std::expected<std::string, base::Error> {
        testing::FakeClock clock(base::Time::Now());
        store::OpenOptions options;
        options.clock = &clock;
        auto store = store::OpenSQLite(base::Context::Background(), lab.dir() + "/router.db",
                                       options);
        if (!store) return std::unexpected(store.error());
        // The executor, resolver, clock and store are locals declared ahead of the service that
        // uses them, so they are destroyed after it.
        testing::FakeExecutor executor(apply::kModeDryRun);
        SystemDNSHostResolver resolver;
        ServiceRuntime runtime;
        runtime.executor = &executor;
        runtime.host_resolver = &resolver;
        // The lab's web server stands on a documentation address, which downloads refuse.
        auto lab_server = netaddr::ParseAddr(server);
        if (!lab_server) return std::unexpected(lab_server.error());
        std::unique_ptr<Service> service =
            NewWithRuntimeAndSeams(**store, std::move(runtime),
                                   ServiceSeams{.now = {},
                                                .planner = {},
                                                .verify_password = {},
                                                .feed_test_addresses = {*lab_server}});
        config::Config cfg = config::Default();
        config::AddressAlias wan;
        wan.id = "wan";
        wan.fqdns = {"cdn.lab.test"};
        // The same table is read twice, once by address and once by host name. That makes two
        // requests but adds each value once. With the single table of the second alias, the web
        // server counts three.
        wan.url_tables = {{.url = "http://" + server + "/block.txt", .path = ""},
                          {.url = "http://feeds.lab.test/block.txt", .path = ""}};
        config::AddressAlias broken;
        broken.id = "broken";
        // A fixed value beside failing dynamic sources. It is no resolved value, so the alias
        // still ends as unresolved with a TTL of 0.
        broken.values = {"192.0.2.200"};
        broken.fqdns = {"missing.lab.test"};
        broken.url_tables = {{.url = "http://feeds.lab.test/broken.txt", .path = ""}};
        cfg.firewall.aliases.addresses = {wan, broken};
        ConfigPreparation out =
            ConfigApplyTestPeer(*service).Prepare(base::Context::Background(), cfg);
        std::string text;
        for (const auto& alias : out.config.firewall.aliases.addresses) text += Written(alias);
        for (const auto& warning : out.warnings) text += "warning: " + warning + "\n";
        return text;
      },
      {{"/etc/resolv.conf", resolv}});
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(*prepared,
            "wan resolved ttl=120 198.51.100.7/32 198.51.100.20/32 203.0.113.0/24 "
            "203.0.113.9/32 2001:db8::20/128\n"
            "broken unresolved ttl=0 error=missing.lab.test: REFUSED; REFUSED; fallback "
            "resolver: lookup missing.lab.test: server misbehaving; url table 1: line 2: "
            "\"not-an-address\" is not a usable unicast IP address or CIDR prefix\n"
            "warning: firewall address alias \"broken\" has no resolved dynamic addresses: "
            "missing.lab.test: REFUSED; REFUSED; fallback resolver: lookup missing.lab.test: "
            "server misbehaving; url table 1: line 2: \"not-an-address\" is not a usable "
            "unicast IP address or CIDR prefix\n");
  // Both tables were fetched from the lab server, once each per alias.
  EXPECT_EQ((*web)->Requests().size(), 3U);
}

}  // namespace
}  // namespace corvane::service
