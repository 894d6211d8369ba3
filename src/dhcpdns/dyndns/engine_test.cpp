// The engine's decisions that need no provider to answer: which address counts as public,
// which network and address a provider gets, the statuses' shape and the failure texts.
// A provider kind that does not exist shows the chosen address without any request; the
// providers' answers are tested against the router lab (engine_host_test.cpp).

#include "dhcpdns/dyndns/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netaddr/ip.h"
#include "base/time.h"
#include "config/config.h"
#include "testing/closed_port.h"
#include "testing/fake_clock.h"
#include "testing/fake_interface_reader.h"

namespace corvane::dyndns {
namespace {

using config::DynamicDNSProvider;
using config::DynamicDNSStatus;

config::NetworkConfig Network(std::string id, std::string device, std::string role,
                              std::string address) {
  config::NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(device);
  network.interface.role = std::move(role);
  network.interface.address = std::move(address);
  return network;
}

// Gives an enabled provider without credentials; a test that needs a token, another hostname or a
// disabled provider changes the returned value. The kind is stored as given, so a test can pass an
// untidy one such as " Unknown ".
DynamicDNSProvider Provider(std::string id, std::string kind, std::string interface = "") {
  DynamicDNSProvider p;
  p.id = std::move(id);
  p.enabled = true;
  p.provider = std::move(kind);
  p.hostname = "home.example";
  // An empty reference leaves the choice to the engine, which then takes the first WAN.
  p.interface = std::move(interface);
  return p;
}

config::Config Config(std::vector<config::NetworkConfig> networks,
                      std::vector<DynamicDNSProvider> providers) {
  config::Config cfg;
  cfg.networks = std::move(networks);
  // The overall switch must be on, because Refresh gives an empty list without it, whatever the
  // providers say.
  cfg.dns.dynamic.enabled = true;
  cfg.dns.dynamic.providers = std::move(providers);
  return cfg;
}

// Unwraps the engine's answer. ASSERT can't be used in a function that returns a value, so a
// failure is recorded and an empty list handed back; a caller must therefore assert the size
// before it indexes the list.
std::vector<DynamicDNSStatus> Refresh(Engine& engine, const config::Config& cfg,
                                      const base::Context& ctx = base::Context::Background()) {
  auto got = engine.Refresh(ctx, cfg);
  EXPECT_TRUE(got.has_value()) << "Refresh never fails";
  return got.value_or(std::vector<DynamicDNSStatus>{});
}

TEST(UsablePublicIPv4, OnlyPlainPublicIPv4Addresses) {
  struct Case {
    const char* address;
    bool want;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"81.2.69.142", true},
      {"100.63.255.255", true},
      {"100.128.0.0", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"192.0.1.255", true},
      {"198.17.255.255", true},
      {"198.20.0.0", true},
      {"223.255.255.255", true},
      // The twelve ranges, at their edges.
      {"0.0.0.1", false},
      {"0.255.255.255", false},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"127.0.0.1", false},
      {"169.254.1.1", false},
      {"192.0.0.8", false},
      {"192.0.2.1", false},
      {"192.88.99.1", false},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // Private, and not IPv4.
      {"10.1.2.3", false},
      {"172.16.0.1", false},
      {"192.168.1.2", false},
      {"::ffff:8.8.8.8", false},
      {"2001:4860:4860::8888", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto addr = netaddr::ParseAddr(c.address);
    // Stops at an address that doesn't parse, since the next line dereferences the result.
    ASSERT_TRUE(addr.has_value());
    EXPECT_EQ(UsablePublicIPv4(*addr), c.want);
  }
  // An address that was never set must be refused as well, not taken for a public one.
  EXPECT_FALSE(UsablePublicIPv4(netaddr::Addr()));
}

TEST(ProviderError, RemovesSecretsFlattensAndCuts) {
  DynamicDNSProvider p;
  // The outer blanks aren't part of what is searched for, while the inner one is. In the "raw"
  // case the message therefore keeps its space on each side of "[redacted]".
  p.password = " pa ss/word ";
  p.token = "tok+en&1";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // A secret can show up as typed or as a query encodes it: "tok+en&1" becomes "tok%2Ben%261", and
  // the blank inside the password becomes "+". Both forms must go, because the text of a failed
  // request quotes its URL.
  const Case cases[] = {
      {"raw", "GET \"https://h/update?token=tok+en&1\": pa ss/word refused",
       "GET \"https://h/update?token=[redacted]\": [redacted] refused"},
      {"query-escaped", "GET \"https://h/u?ip=1&token=tok%2Ben%261&p=pa+ss%2Fword\": x",
       "GET \"https://h/u?ip=1&token=[redacted]&p=[redacted]\": x"},
      {"repeated", "tok+en&1 tok+en&1", "[redacted] [redacted]"},
      {"white space and control characters", "  a\n\tb \x1b[31m  c\x7f d\r\n", "a b [31m c d"},
      {"nothing to hide", "No-IP authentication failed", "No-IP authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProviderError(base::Error(c.text), p), c.want);
  }

  // Characters, not bytes: 600 two-byte letters come out as 512 of them.
  std::string long_text;
  // These two bytes are one letter in UTF-8, so the text is 600 characters in 1200 bytes. Cut to
  // 512 characters it keeps 1024 bytes; a cut at 512 bytes would leave just 256 letters.
  for (int i = 0; i < 600; ++i) long_text += "\xc3\xa9";
  const std::string cut = ProviderError(base::Error(long_text), DynamicDNSProvider{});
  EXPECT_EQ(cut.size(), 1024U);
  EXPECT_EQ(ProviderError(base::Error(std::string(600, 'x')), DynamicDNSProvider{}).size(), 512U);
  // Blank secrets replace nothing.
  DynamicDNSProvider blank;
  // Without its blanks this token is empty, and an empty search text would match everywhere. The
  // double blank in the message still shrinks to one, so flattening doesn't depend on there being
  // a secret.
  blank.token = "  ";
  EXPECT_EQ(ProviderError(base::Error("a  b"), blank), "a b");
}

TEST(EngineRefresh, DisabledOrWithoutEnabledProvidersGivesAnEmptyList) {
  // One reader serves both refreshes, so the check of its record at the end covers both.
  testing::FakeInterfaceReader reader;
  Engine engine(&reader);
  config::Config off = Config({Network("wan", "wan0", "wan", "")}, {Provider("a", "duckdns")});
  // Here the overall switch is off and the provider on; the second half turns that round. Either
  // one alone must be enough to give no status.
  off.dns.dynamic.enabled = false;
  EXPECT_TRUE(Refresh(engine, off).empty());
  config::Config none = Config({Network("wan", "wan0", "wan", "")}, {Provider("a", "duckdns")});
  none.dns.dynamic.providers[0].enabled = false;
  EXPECT_TRUE(Refresh(engine, none).empty());
  EXPECT_TRUE(reader.gets.empty()) << "nothing is looked at";
}

// Every case ends at the provider kind "none", whose status carries the chosen address.
TEST(EngineRefresh, ChoosesTheNetworkAndTheAddress) {
  const base::Error listing("netlink gone");
  struct Case {
    std::string name;
    std::vector<config::NetworkConfig> networks;
    std::string interface;  // the provider's reference
    std::vector<std::string> observed;
    bool reader_fails = false;
    std::string want_address;
    std::string want_error;
    // The devices the reader must have been asked for, in order. An empty list shows that a public
    // configured address, or the lack of a matching WAN, settles the matter before the interface
    // is read.
    std::vector<std::string> want_gets;
  };
  const std::string unsupported = "unsupported dynamic DNS provider \"none\"";
  const Case cases[] = {
      {"configured public address, first WAN",
       {Network("lan", "lan0", "lan", "81.2.69.1/24"),
        Network("wan", "eth1", "wan", "81.2.69.142/24"),
        Network("wan2", "eth2", "wan", "81.2.70.9")},
       "",
       {},
       false,
       "81.2.69.142",
       unsupported,
       {}},
      {"reference by id",
       {Network("wan", "eth1", "wan", "81.2.69.142/24"),
        Network("wan2", "eth2", "wan", "81.2.70.9")},
       "wan2",
       {},
       false,
       "81.2.70.9",
       unsupported,
       {}},
      {"reference by device",
       {Network("wan", "eth1", "wan", "81.2.69.142/24"),
        Network("wan2", "eth2", "wan", "81.2.70.9")},
       " eth2 ",
       {},
       false,
       "81.2.70.9",
       unsupported,
       {}},
      {"reference to a LAN",
       {Network("lan", "lan0", "lan", "81.2.69.1/24"),
        Network("wan", "eth1", "wan", "81.2.69.142/24")},
       "lan",
       {},
       false,
       "",
       "dynamic DNS provider does not reference a configured WAN network",
       {}},
      {"no WAN",
       {Network("lan", "lan0", "lan", "81.2.69.1/24")},
       "",
       {},
       false,
       "",
       "dynamic DNS provider does not reference a configured WAN network",
       {}},
      {"role in other case is not WAN",
       {Network("wan", "eth1", "WAN", "81.2.69.142/24")},
       "",
       {},
       false,
       "",
       "dynamic DNS provider does not reference a configured WAN network",
       {}},
      {"private configured, first public observed",
       {Network("wan", "eth1", "wan", "192.168.1.2/24")},
       "",
       {"fe80::1/64", "100.64.0.5/10", "81.2.69.200/24", "81.2.69.201/24"},
       false,
       "81.2.69.200",
       unsupported,
       {"eth1"}},
      {"reader fails: no lookup",
       {Network("wan", "eth1", "wan", "192.168.1.2/24")},
       "",
       {},
       true,
       "",
       "read WAN interface eth1: netlink gone",
       {"eth1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeInterfaceReader reader;
    reader.Add("eth1", c.observed);
    // A reader that fails differs from one that doesn't know the device: the failure becomes the
    // provider's error, while an unknown device leads on to the echo lookup, as the next test
    // shows.
    if (c.reader_fails) reader.error = listing;
    Engine engine(&reader);
    auto statuses = Refresh(engine, Config(c.networks, {Provider("p", "none", c.interface)}));
    ASSERT_EQ(statuses.size(), 1U);
    // The status is "error" even where an address was found, so the address and the error text are
    // what tell the cases apart.
    EXPECT_EQ(statuses[0].status, "error");
    EXPECT_EQ(statuses[0].address, c.want_address);
    EXPECT_EQ(statuses[0].error, c.want_error);
    EXPECT_EQ(reader.gets, c.want_gets);
  }
}

TEST(EngineRefresh, WithoutAUsableAddressTheEchoLookupRunsOverTheDevice) {
  // The echo URL points to a local port where nothing listens, so the test needs no outside
  // service.
  const testing::ClosedLoopbackPort closed;
  const std::string echo = "http://127.0.0.1:" + std::to_string(closed.port()) + "/";
  struct Case {
    std::string name;
    bool with_reader;
    std::vector<std::string> observed;
  };
  for (const Case& c : {Case{"carrier-grade NAT observed", true, {"100.64.0.5/10"}},
                        Case{"interface not found", true, {}}, Case{"no reader", false, {}}}) {
    SCOPED_TRACE(c.name);
    testing::FakeInterfaceReader reader;
    if (!c.observed.empty()) reader.Add("wan-test9", c.observed);
    Engine engine(c.with_reader ? &reader : nullptr,
                  Settings{.endpoints = {.public_ipv4_url = echo}});
    // The kind is a real one, yet its update never starts: the failed lookup comes first and its
    // text becomes the provider's error.
    auto statuses = Refresh(engine, Config({Network("wan", "wan-test9", "wan", "192.168.1.2/24")},
                                           {Provider("p", "duckdns")}));
    ASSERT_EQ(statuses.size(), 1U);
    EXPECT_EQ(statuses[0].address, "");
    // Binding to the (missing) device fails the lookup: proof it was asked for.
    EXPECT_TRUE(statuses[0].error.starts_with("lookup public IPv4: GET \"" + echo +
                                              "\": bind socket to device wan-test9: "))
        << statuses[0].error;
  }
}

TEST(EngineRefresh, StatusesKeepOrderAndShareOneCheckTime) {
  // The clock reads 06:46:40.12 in a zone one hour ahead of UTC. The status must show 05:46:40.12
  // with a "Z", so keeping the clock's zone would fail the test.
  testing::FakeClock clock(base::Time::FromUnix(1797400000, 120000000).In(3600));
  Engine engine(nullptr, Settings{.clock = &clock});
  // The disabled provider sits in the middle, so a status written for it would push "second" out
  // of place.
  std::vector<DynamicDNSProvider> providers = {
      Provider("first", " Unknown "), Provider("off", "duckdns"), Provider("second", "none")};
  providers[1].enabled = false;
  auto statuses =
      Refresh(engine, Config({Network("wan", "eth1", "wan", "81.2.69.142")}, providers));
  ASSERT_EQ(statuses.size(), 2U);
  const std::string checked_at = "2026-12-16T05:46:40.12Z";
  // The whole status is compared, so a stray value in any field fails. " Unknown " appears trimmed
  // and in lower case in the error, and updated_at stays empty because nothing was updated.
  EXPECT_EQ(statuses[0],
            (DynamicDNSStatus{.provider_id = "first",
                              .status = "error",
                              .address = "81.2.69.142",
                              .checked_at = checked_at,
                              .updated_at = "",
                              .error = "unsupported dynamic DNS provider \"unknown\""}));
  EXPECT_EQ(statuses[1].provider_id, "second");
  EXPECT_EQ(statuses[1].checked_at, checked_at);
}

// An ended context fails each provider at its first request; the URL in the text shows the
// query in sorted order and the token redacted.
TEST(EngineRefresh, EndedContextFailsEachProviderWithoutItsToken) {
  // No reader is needed: the configured address is public, so the update is the first request each
  // provider makes.
  Engine engine(nullptr);
  std::vector<DynamicDNSProvider> providers = {Provider("a", "duckdns"), Provider("b", "duckdns")};
  // Upper case, the zone and the final dot must all go, which leaves "home" in the query. The
  // other provider's "home.example" lies outside the zone and is sent whole.
  providers[0].hostname = "Home.DuckDNS.org.";
  providers[0].token = "secret-token";
  // The blank is encoded in the URL, so the token has to be found in its encoded form.
  providers[1].token = "other token";
  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto statuses =
      Refresh(engine, Config({Network("wan", "eth1", "wan", "81.2.69.142/24")}, providers), ctx);
  // The first provider's failure must not keep the second from getting its own status.
  ASSERT_EQ(statuses.size(), 2U);
  EXPECT_EQ(statuses[0].error,
            "GET \"https://www.duckdns.org/update?domains=home&ip=81.2.69.142&token=[redacted]\": "
            "context canceled");
  EXPECT_EQ(
      statuses[1].error,
      "GET "
      "\"https://www.duckdns.org/update?domains=home.example&ip=81.2.69.142&token=[redacted]\": "
      "context canceled");
}

}  // namespace
}  // namespace corvane::dyndns
