/*
 * Checks the in-memory edits for static leases, DNS hosts and device identities by running each on
 * a small configuration and comparing the returned copy, generated id and text. The helpers build
 * the starting records and flatten leases to strings, so a whole list can be compared in one
 * expectation. The edits take the configuration by value, so one starting value can serve several
 * calls, and a chained case passes on the result of the call before. The cases centre on which
 * entry is replaced, how a missing id is made unique, and which error an unknown id or network
 * gives.
 */
#include "router/service/devices/dhcp_dns_devices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "router/service/errors.h"

namespace corvane::service {
namespace {

config::StaticLease Lease(std::string id, std::string mac, std::string ip, std::string host = "") {
  return {
      .id = std::move(id), .mac = std::move(mac), .ip = std::move(ip), .hostname = std::move(host)};
}

// "lan" with a camera lease, "guest" with a lease of the same MAC and the id lease-printer-1.
config::Config LeaseConfig() {
  config::Config cfg;
  cfg.networks.resize(2);
  cfg.networks[0].id = "lan";
  cfg.networks[0].dhcp.static_leases = {Lease("cam", "aa:bb:cc:00:00:01", "192.168.1.20"),
                                        Lease("nas", "aa:bb:cc:00:00:02", "192.168.1.30")};
  cfg.networks[1].id = "guest";
  // This lease repeats the MAC of "cam" to show that a MAC match stops at the network being
  // edited. Its id takes the name a host called "Printer 1" would produce, so ids are seen to be
  // unique across networks.
  cfg.networks[1].dhcp.static_leases = {Lease("lease-printer-1", "aa:bb:cc:00:00:01", "10.0.0.9")};
  return cfg;
}

std::string Line(const config::StaticLease& l) {
  return l.id + "|" + l.mac + "|" + l.ip + "|" + l.hostname;
}

std::vector<std::string> Lines(const std::vector<config::StaticLease>& leases) {
  std::vector<std::string> out;
  for (const auto& l : leases) out.push_back(Line(l));
  return out;
}

TEST(UpsertStaticLease, IDsAndTheLeaseItReplaces) {
  struct Case {
    const char* name;
    StaticLeaseInput input;
    std::vector<std::string> lan;    // the lan network's leases after the edit
    std::vector<std::string> guest;  // the guest network's
    std::string text;
  };
  // All cases edit "lan", so the guest lease is expected unchanged in each of them, even where the
  // new lease has its MAC.
  const std::vector<std::string> guest = {"lease-printer-1|aa:bb:cc:00:00:01|10.0.0.9|"};
  const std::vector<Case> cases = {
      {"host name taken on another network",
       {" lan ", "", " AA:BB:CC:00:00:09 ", " 192.168.1.50 ", " Printer 1 ", ""},
       {"cam|aa:bb:cc:00:00:01|192.168.1.20|", "nas|aa:bb:cc:00:00:02|192.168.1.30|",
        "lease-printer-1-2|aa:bb:cc:00:00:09|192.168.1.50|Printer 1"},
       guest,
       "configure static DHCP lease lease-printer-1-2 on network lan"},
      {"from the address",
       {"lan", "", "aa:bb:cc:00:00:09", "192.168.1.50", "", ""},
       {"cam|aa:bb:cc:00:00:01|192.168.1.20|", "nas|aa:bb:cc:00:00:02|192.168.1.30|",
        "lease-192-168-1-50|aa:bb:cc:00:00:09|192.168.1.50|"},
       guest,
       "configure static DHCP lease lease-192-168-1-50 on network lan"},
      {"from the MAC",
       {"lan", "", "AA:BB:CC:00:00:09", "", "", "add the TV"},
       {"cam|aa:bb:cc:00:00:01|192.168.1.20|", "nas|aa:bb:cc:00:00:02|192.168.1.30|",
        "lease-aa-bb-cc-00-00-09|aa:bb:cc:00:00:09||"},
       guest,
       "add the TV"},
      {"the MAC in other case replaces that lease only on its own network",
       {"lan", "", "AA:BB:CC:00:00:01", "192.168.1.21", "camera", ""},
       {"lease-camera|aa:bb:cc:00:00:01|192.168.1.21|camera",
        "nas|aa:bb:cc:00:00:02|192.168.1.30|"},
       guest,
       "configure static DHCP lease lease-camera on network lan"},
      {"by id, whatever the MAC",
       {"lan", "nas", "aa:bb:cc:00:00:03", "192.168.1.31", "", ""},
       {"cam|aa:bb:cc:00:00:01|192.168.1.20|", "nas|aa:bb:cc:00:00:03|192.168.1.31|"},
       guest,
       "configure static DHCP lease nas on network lan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh configuration, so the order of the cases does not matter.
    auto got = UpsertStaticLease(LeaseConfig(), c.input);
    ASSERT_TRUE(got.has_value()) << got.error().error->Text();
    EXPECT_EQ(Lines(got->config.networks[0].dhcp.static_leases), c.lan);
    EXPECT_EQ(Lines(got->config.networks[1].dhcp.static_leases), c.guest);
    EXPECT_EQ(got->text, c.text);
  }

  // Sent again without an id, the lease of that MAC is replaced under a new id.
  StaticLeaseInput again{"lan", "", "aa:bb:cc:00:00:09", "192.168.1.50", "tv", ""};
  // The first call adds "lease-tv". On the second, that id is still held by the lease about to be
  // replaced, so the new id gets the suffix "-2". The MAC still finds the old lease, which keeps
  // the count at three: cam, nas and the TV.
  auto first = UpsertStaticLease(LeaseConfig(), again);
  ASSERT_TRUE(first.has_value());
  auto second = UpsertStaticLease(first->config, again);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, "lease-tv-2");
  EXPECT_EQ(second->config.networks[0].dhcp.static_leases.size(), 3U);
}

TEST(UpsertStaticLease, AnUnknownNetworkIsNotFound) {
  // Trimmed, the id is "LAN", which does not match "lan", so network ids are compared with their
  // case. The error text quotes the input as given, leading space included.
  auto got = UpsertStaticLease(LeaseConfig(), {" LAN", "", "aa:bb:cc:00:00:09", "", "", ""});
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(got.error().error.has_value());
  EXPECT_TRUE(base::Is(*got.error().error, kErrNotFound));
  EXPECT_EQ(got.error().error->Text(), R"(not found: network " LAN")");
}

TEST(UpsertDNSHost, ByIDOrHostName) {
  config::Config cfg;
  cfg.dns.hosts = {{.id = "host-nas-lan", .hostname = "nas.lan", .address = "192.168.1.30"},
                   {.id = "router", .hostname = "router.lan", .address = "192.168.1.1"}};
  // The host name matches the first record despite its case, so that record is replaced in its
  // place. Its id "host-nas-lan" still counts as taken while the new one is made, hence
  // "host-nas-lan-2".
  ConfigEdit got = UpsertDNSHost(cfg, {"", " NAS.lan ", " 192.168.1.31 ", ""});
  EXPECT_EQ(got.id, "host-nas-lan-2");
  EXPECT_EQ(got.text, "configure DNS host host-nas-lan-2");
  EXPECT_EQ(got.config.dns.hosts,
            (std::vector<config::DNSHost>{
                {.id = "host-nas-lan-2", .hostname = "NAS.lan", .address = "192.168.1.31"},
                {.id = "router", .hostname = "router.lan", .address = "192.168.1.1"}}));
  // Here the id decides: no record is called "gw.lan", yet "router" is replaced and takes the new
  // host name. The given reason becomes the text.
  got = UpsertDNSHost(cfg, {"router", "gw.lan", "192.168.1.1", "rename the router"});
  EXPECT_EQ(got.config.dns.hosts[1].hostname, "gw.lan");
  EXPECT_EQ(got.text, "rename the router");
  got = UpsertDNSHost({}, {"", "nas.lan", "192.168.1.30", ""});
  EXPECT_EQ(got.id, "host-nas-lan");
  EXPECT_EQ(got.config.dns.hosts.size(), 1U);
}

config::DeviceIdentityBinding Binding(std::string type, std::string value, std::string trust = "") {
  return {.type = std::move(type),
          .value = std::move(value),
          .network_id = "",
          .trust = std::move(trust)};
}

TEST(UpsertDeviceIdentity, GeneratedIDsAndNormalisedEntries) {
  struct Case {
    const char* name;
    DeviceIdentityInput input;
    std::vector<std::string> taken;
    std::string want;
  };
  // Fields not set here keep their defaults, and the loop below expects the generated text for
  // every case.
  auto input = [](std::string id, std::string name, std::vector<config::DeviceIdentityBinding> b) {
    DeviceIdentityInput in;
    in.id = std::move(id);
    in.name = std::move(name);
    in.bindings = std::move(b);
    return in;
  };
  // An id comes from the name first and the binding values second. The blank ones are passed over:
  // the "ip" binding has no value, so the MAC after it names the device.
  const std::vector<Case> cases = {
      {"nothing to name it by", input("", " ", {Binding("mac", "")}), {}, "device"},
      {"the next one", input("", "", {}), {"device"}, "device-2"},
      {"by its name",
       input("", " Kitchen Tablet ", {Binding("mac", "aa:bb:cc:00:00:01")}),
       {},
       "device-kitchen-tablet"},
      {"by its first binding value",
       input("", "", {Binding("ip", ""), Binding("mac", "AA:BB:CC:00:00:01")}),
       {},
       "device-aa-bb-cc-00-00-01"},
      {"given, trimmed", input(" tv ", "TV", {}), {"device"}, "tv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    for (const std::string& id : c.taken) {
      cfg.devices.emplace_back();
      cfg.devices.back().id = id;
    }
    ConfigEdit got = UpsertDeviceIdentityEdit(cfg, c.input);
    EXPECT_EQ(got.id, c.want);
    EXPECT_EQ(got.text, "configure device identity " + c.want);
    // One more entry than before means the identity was appended and replaced nothing, so the last
    // entry is the new one.
    ASSERT_EQ(got.config.devices.size(), c.taken.size() + 1);
    EXPECT_EQ(got.config.devices.back().id, c.want);
  }

  // Replaced in place, normalised as the configuration normaliser does it.
  std::vector<config::DeviceIdentity> identities(3);
  identities[0].id = "a";
  identities[1].id = "b";
  identities[2].id = "c";
  config::DeviceIdentity b;
  b.id = "b";
  b.name = " Printer ";
  // The type, value and trust carry spaces, and two of them an alias in mixed case. The
  // expectations below show "MAC_Address" stored as "mac" and "Pinned" as "trusted".
  b.bindings = {Binding(" MAC_Address ", " aa:bb:cc:00:00:02 ", " Pinned ")};
  // The middle entry is replaced so that a remove-and-append would show up as a changed order.
  const std::vector<config::DeviceIdentity> got = UpsertDeviceIdentity(identities, b);
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[1].id, "b");
  EXPECT_EQ(got[1].name, "Printer");
  ASSERT_EQ(got[1].bindings.size(), 1U);
  EXPECT_EQ(got[1].bindings[0].type, "mac");
  EXPECT_EQ(got[1].bindings[0].value, "aa:bb:cc:00:00:02");
  EXPECT_EQ(got[1].bindings[0].trust, "trusted");
  EXPECT_EQ(got[2].id, "c");
}

TEST(RemoveDeviceIdentity, EveryEntryOfTheIDOrNotFound) {
  config::Config cfg;
  // The id "a" appears twice, with "b" between, so the test sees both copies go and the rest keep
  // their order.
  for (const char* id : {"a", "b", "a", "c"}) {
    cfg.devices.emplace_back();
    cfg.devices.back().id = id;
  }
  auto removed = RemoveDeviceIdentity(cfg, " a ", "");
  ASSERT_TRUE(removed.has_value());
  ASSERT_EQ(removed->config.devices.size(), 2U);
  EXPECT_EQ(removed->config.devices[0].id, "b");
  EXPECT_EQ(removed->config.devices[1].id, "c");
  EXPECT_EQ(removed->text, "remove device identity a");
  // The removal above worked on a copy, so "b" is still in `cfg`. A given reason is used as the
  // text with its spaces kept.
  EXPECT_EQ(RemoveDeviceIdentity(cfg, "b", " retired ")->text, " retired ");

  struct Case {
    const char* id;
    // A blank id has its own message. "A" is not found although "a" exists, since ids are matched
    // with their case.
    const char* error;
  } cases[] = {{" \t", "not found: device identity id is required"},
               {"A", R"(not found: device identity "A")"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = RemoveDeviceIdentity(cfg, c.id, "");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(*got.error().error, kErrNotFound));
    EXPECT_EQ(got.error().error->Text(), c.error);
  }
}

}  // namespace
}  // namespace corvane::service
