/*
 * Checks the device inventory at two levels. The first two tests call the pure merge and sighting
 * functions on a small hand-made configuration and compare whole results, so order and count
 * matter as much as content. The DeviceListing tests run a built service over fake lease and
 * neighbour readers and the fixture's store, to show what a listing records, how many sightings it
 * stores and which failures end it. The fakes' answers can be changed between calls, because each
 * call of the service reads them anew.
 */
#include "router/service/devices/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/codec_field.h"
#include "config/config.h"
#include "config/default.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/devices/devices.h"
#include "router/service/devices/records.h"
#include "router/service/service.h"
#include "router/store/records.h"
#include "testing/fake_device_readers.h"

namespace corvane::service {
namespace {

// kFirst and kLast lie before kNow, so an expected time shows whether it came from a stored
// sighting or from the current reading.
constexpr const char* kNow = "2026-01-31T12:00:00Z";
constexpr const char* kFirst = "2026-01-01T08:00:00Z";
constexpr const char* kLast = "2026-01-20T08:00:00Z";

config::NetworkConfig Network(std::string id, std::string iface, std::string role,
                              std::string cidr) {
  config::NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(iface);
  network.interface.role = std::move(role);
  network.cidr = std::move(cidr);
  return network;
}

// lan and guest count; wan does not.
config::Config InventoryConfig() {
  // The merge test fills static leases by position, so lan must stay at index 0 and guest at index
  // 1.
  config::Config cfg;
  cfg.networks = {Network("lan", "eth1", "lan", "192.168.1.0/24"),
                  Network("guest", "eth2", "guest", "10.20.0.0/24"),
                  Network("wan", "eth0", "wan", "203.0.113.0/24")};
  return cfg;
}

leases::Lease Lease(std::string mac, std::string ip, bool active, std::string host = "") {
  return {.expires_at = {}, .mac = std::move(mac), .ip = std::move(ip),
          .hostname = std::move(host), .client_id = {}, .active = active};
}

// The state text follows `active`, so the two never contradict each other in a test entry.
neighbors::Neighbor Neighbor(std::string ip, std::string mac, std::string iface, bool active,
                             std::string source = "ip-neigh") {
  return {.ip = std::move(ip), .mac = std::move(mac), .interface = std::move(iface),
          .state = active ? "reachable" : "stale", .source = std::move(source), .active = active};
}

// Both times are fixed in the past; a result that shows them took them from the sighting.
store::DeviceObservation Sighting(std::string mac, std::string ip, std::string source,
                                  std::string host = "") {
  return {.mac = std::move(mac), .ip = std::move(ip), .hostname = std::move(host),
          .source = std::move(source), .first_seen = ServiceTestTime(kFirst),
          .last_seen = ServiceTestTime(kLast)};
}

// "-" marks a time that was never set, which the merge keeps apart from "now"; other times are
// printed in full.
std::string TimeText(const std::optional<base::Time>& t) {
  if (!t) return "-";
  return t->Equal(ServiceTestTime(kNow)) ? "now" : base::FormatRFC3339(*t);
}

// "id|mac|ip|host|network|source|active|first|last|attachments": the merge in one line.
std::string Line(const Device& d) {
  // Each attachment adds a trailing space, which is why the expected lines end in text such as
  // "S:printer L ". Only the static lease shows its id, to tell which of two leases was kept.
  std::string attached;
  if (d.static_lease) attached += "S:" + d.static_lease->id + " ";
  if (d.lease) attached += "L ";
  if (d.neighbor) attached += "N ";
  return d.id + "|" + d.mac + "|" + d.ip + "|" + d.hostname + "|" + d.network_id + "|" +
         d.source + "|" + (d.active ? "active" : "inactive") + "|" + TimeText(d.first_seen) + "|" +
         TimeText(d.last_seen) + "|" + attached;
}

TEST(MergeDeviceInventory, LaterStagesOverrideEarlierOnes) {
  const std::string m1 = "aa:bb:cc:00:00:01";
  struct Case {
    std::string name;
    std::vector<config::StaticLease> lan_static;
    std::vector<config::StaticLease> guest_static;
    std::vector<store::DeviceObservation> sightings;
    std::vector<neighbors::Neighbor> neighbors;
    std::vector<leases::Lease> leases;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"an active lease moves a static lease's device",
       {{.id = "printer", .mac = m1, .ip = "192.168.1.10", .hostname = "printer"}}, {}, {}, {},
       {Lease(m1, "192.168.1.50", true)},
       {m1 + "|" + m1 + "|192.168.1.50|printer|lan|dhcp|active|now|now|S:printer L "}},
      {"the first static lease of a MAC wins",
       {{.id = "a", .mac = m1, .ip = "192.168.1.11", .hostname = "first"}},
       {{.id = "b", .mac = m1, .ip = "10.20.0.11", .hostname = "second"}}, {}, {}, {},
       {m1 + "|" + m1 + "|192.168.1.11|first|lan|static|inactive|-|-|S:a "}},
      {"an expired lease makes an active neighbour inactive, seen now",
       {}, {}, {}, {Neighbor("192.168.1.30", "AA:BB:CC:00:00:01", "eth1", true)},
       {Lease(m1, "192.168.1.30", false)},
       {m1 + "|" + m1 + "|192.168.1.30||lan|dhcp|inactive|now|now|L N "}},
      {"a neighbour without a MAC is keyed by its address",
       {}, {}, {Sighting(m1, "192.168.1.40", "dhcp")},
       {Neighbor("192.168.1.40", "", "eth1", false, "arp")}, {},
       {m1 + "|" + m1 + "|192.168.1.40||lan|dhcp|inactive|2026-01-01T08:00:00Z|"
             "2026-01-20T08:00:00Z|",
        "192.168.1.40||192.168.1.40||lan|arp|inactive|-|-|N "}},
      {"WAN addresses and WAN interfaces are left out",
       {}, {}, {Sighting(m1, "203.0.113.9", "dhcp")},
       {Neighbor("192.168.1.60", "aa:bb:cc:00:00:02", "eth0", true)},
       {Lease("aa:bb:cc:00:00:03", "203.0.113.5", true), Lease("aa:bb:cc:00:00:04", "bogus", true)},
       {}},
      {"a device gone since is listed from its sighting",
       {}, {}, {Sighting(m1, "192.168.1.70", "ip-neigh", "tv")}, {}, {},
       {m1 + "|" + m1 + "|192.168.1.70|tv|lan|ip-neigh|inactive|2026-01-01T08:00:00Z|"
             "2026-01-20T08:00:00Z|"}},
      {"a sighting fills empty fields, a lease replaces the address and source",
       {{.id = "cam", .mac = m1, .ip = "192.168.1.80", .hostname = ""}}, {},
       {Sighting(m1, "192.168.1.81", "arp", "camera")}, {}, {Lease(m1, "192.168.1.82", true)},
       {m1 + "|" + m1 + "|192.168.1.82|camera|lan|dhcp|active|2026-01-01T08:00:00Z|now|S:cam L "}},
      {"a neighbour replaces the address only and fills the source",
       {{.id = "nas", .mac = m1, .ip = "192.168.1.90", .hostname = "nas"}}, {}, {},
       {Neighbor("192.168.1.91", m1, "eth1", false), Neighbor("10.20.0.5", "", "eth9", true)}, {},
       {m1 + "|" + m1 + "|192.168.1.91|nas|lan|static|inactive|-|-|S:nas N ",
        "10.20.0.5||10.20.0.5||guest|ip-neigh|active|now|now|N "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = InventoryConfig();
    cfg.networks[0].dhcp.static_leases = c.lan_static;
    cfg.networks[1].dhcp.static_leases = c.guest_static;
    // DeviceInventoryInputs holds references, so `cfg` and the case's vectors have to outlive the
    // call; the returned devices own their data.
    const std::vector<Device> devices = MergeDeviceInventory({.cfg = cfg,
                                                              .leases = c.leases,
                                                              .neighbors = c.neighbors,
                                                              .sightings = c.sightings,
                                                              .now = ServiceTestTime(kNow)});
    std::vector<std::string> got;
    for (const Device& d : devices) got.push_back(Line(d));
    EXPECT_EQ(got, c.want);
  }
}

TEST(CurrentDeviceSightings, RecordsActiveLeasesThenActiveNeighboursOfInventoryNetworks) {
  const base::Time now = ServiceTestTime(kNow);
  const std::vector<leases::Lease> leases = {
      Lease(" AA:BB:CC:00:00:09 ", "192.168.1.9", true, "phone"),
      Lease("aa:bb:cc:00:00:10", "192.168.1.10", false),
      Lease("aa:bb:cc:00:00:11", "203.0.113.11", true),
      Lease("  ", "192.168.1.12", true),
  };
  const std::vector<neighbors::Neighbor> neighbors = {
      Neighbor("192.168.1.20", "aa:bb:cc:00:00:20", "eth1", false),
      Neighbor("192.168.1.21", "aa:bb:cc:00:00:21", "eth0", true),
      Neighbor("10.20.0.22", "AA:BB:CC:00:00:22", "eth2", true, "arp"),
      Neighbor("10.20.0.23", "", "eth2", true),
  };
  const std::vector<store::DeviceObservation> want = {
      {"aa:bb:cc:00:00:09", "192.168.1.9", "phone", "dhcp", now, now},
      {"aa:bb:cc:00:00:22", "10.20.0.22", "", "arp", now, now},
  };
  EXPECT_EQ(CurrentDeviceSightings(InventoryConfig(), leases, neighbors, now), want);
}

class DeviceListing : public ServiceTest {
 protected:
  // The runtime takes the readers' addresses, so the lease reader passed in has to live as long as
  // the service is used. The neighbour reader is the fixture's own in every test.
  Service& BuildWithReaders(leases::Reader& lease_reader) {
    ServiceRuntime runtime;
    runtime.dhcp_leases = &lease_reader;
    runtime.neighbors = &neighbors_;
    return Build(apply::kModeDryRun, {}, runtime);
  }

  std::vector<store::DeviceObservation> Stored() {
    auto stored = store_->ListDeviceObservations(ctx_);
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function with a
    // value; on failure the test goes on with an empty list.
    EXPECT_TRUE(stored.has_value()) << stored.error().Text();
    return stored.value_or(std::vector<store::DeviceObservation>{});
  }

  testing::FakeDiagnosticLeaseReader leases_;
  testing::FakeNeighborReader neighbors_;
};

TEST_F(DeviceListing, LeaseReportTakesWarningsOnlyFromTheDiagnosticForm) {
  // The report has to equal the reader's whole answer, the line warning included.
  leases_.answer.value = {.leases = {Lease("aa:bb:cc:00:00:01", "192.168.10.5", true)},
                          .warnings = {{.line = 3, .message = "invalid lease line"}}};
  Service& service = BuildWithReaders(leases_);
  auto report = service.devices().ListDHCPLeaseReport(ctx_);
  ASSERT_TRUE(report.has_value()) << report.error().Text();
  EXPECT_EQ(*report, leases_.answer.value);

  // With no leases and no warnings, the "leases" key is still written as an empty array and
  // "warnings" is left out.
  testing::FakeLeaseReader plain;
  plain.answer.value = {};
  Service& plain_service = BuildWithReaders(plain);
  auto empty = plain_service.devices().ListDHCPLeaseReport(ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::Encode(*empty), R"({"leases":[]})");

  // Set after the service was built, yet seen by the next call. base::Is checks that the reader's
  // own error reaches the caller, through the report and through the device listing alike.
  const base::Error broken("lease file unreadable");
  plain.answer.error = broken;
  auto failed = plain_service.devices().ListDHCPLeaseReport(ctx_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), broken));
  auto devices = plain_service.devices().ListDevices(ctx_);
  ASSERT_FALSE(devices.has_value());
  EXPECT_TRUE(base::Is(devices.error(), broken));
}

// Nothing stored: the default configuration's networks and DNS hosts.
TEST_F(DeviceListing, ListDevicesRecordsSightingsAndTheIdentityListingDoesNot) {
  leases_.answer.value.leases = {Lease("aa:bb:cc:00:00:01", "192.168.10.5", true, "laptop")};
  neighbors_.answer.value = {Neighbor("192.168.10.6", "aa:bb:cc:00:00:02", "eth1", false),
                             Neighbor("192.168.10.7", "aa:bb:cc:00:00:03", "eth1", true)};
  Service& service = BuildWithReaders(leases_);

  // Has to run before ListDevices: the check that nothing is stored would fail once a recording
  // listing had written its sightings.
  auto identities = service.devices().ListDeviceIdentities(ctx_);
  ASSERT_TRUE(identities.has_value()) << identities.error().Text();
  EXPECT_EQ(identities->size(), 3u);
  EXPECT_TRUE(Stored().empty());

  auto devices = service.devices().ListDevices(ctx_);
  ASSERT_TRUE(devices.has_value()) << devices.error().Text();
  ASSERT_EQ(devices->size(), 3u);
  // The lease's device comes first because its sighting was written before the merge, and
  // sightings precede neighbours and leases. From the readings alone, the neighbours would come
  // ahead of it.
  EXPECT_EQ((*devices)[0].network_id, "lan");
  EXPECT_EQ((*devices)[0].subject_id, "device:observed-lan-aa-bb-cc-00-00-01");
  // The observed id joins "observed", the network id and the MAC with dashes for colons; the
  // subject id puts "device:" before it. Empty optional fields such as "static_lease" and
  // "conflicts" do not appear.
  EXPECT_EQ(json::Encode((*devices)[0]),
            R"({"id":"aa:bb:cc:00:00:01","subject_id":"device:observed-lan-aa-bb-cc-00-00-01",)"
            R"("mac":"aa:bb:cc:00:00:01","ip":"192.168.10.5","hostname":"laptop",)"
            R"("network_id":"lan","source":"dhcp","active":true,"identity":{)"
            R"("id":"observed-lan-aa-bb-cc-00-00-01",)"
            R"("subject_id":"device:observed-lan-aa-bb-cc-00-00-01","name":"laptop",)"
            R"("state":"observed","confidence":"observed","policy_eligible":false},)"
            R"("first_seen":"2026-01-31T12:00:00Z","last_seen":"2026-01-31T12:00:00Z",)"
            R"("lease":{"mac":"aa:bb:cc:00:00:01","ip":"192.168.10.5","hostname":"laptop",)"
            R"("active":true}})");
  // The inactive neighbour is listed but never recorded.
  std::vector<std::string> macs;
  for (const auto& seen : Stored()) macs.push_back(seen.mac + "/" + seen.source);
  EXPECT_EQ(macs, (std::vector<std::string>{"aa:bb:cc:00:00:01/dhcp", "aa:bb:cc:00:00:03/ip-neigh"}));

  auto hosts = service.devices().ListDNSHosts(ctx_);
  ASSERT_TRUE(hosts.has_value());
  EXPECT_EQ(*hosts, config::Default().dns.hosts);
}

// CurrentDeviceSightings has no limit of its own, so the cut to 1024 comes with the store's write.
// The other 76 devices are still listed, from their leases.
TEST_F(DeviceListing, RecordsAtMost1024SightingsPerListing) {
  for (int i = 0; i < 1100; ++i) {
    // Room for 17 characters and the terminator. The last two bytes count up, so each MAC is
    // unique: i = 1099 gives 02:00:00:00:04:4b.
    char mac[18];
    std::snprintf(mac, sizeof mac, "02:00:00:00:%02x:%02x", i / 256, i % 256);
    // Host numbers run from 1 to 250 and then repeat, so i = 0 and i = 250 share 192.168.10.1.
    // That 1100 devices come back shows they are told apart by MAC, not by address.
    leases_.answer.value.leases.push_back(
        Lease(mac, "192.168.10." + std::to_string(1 + i % 250), true));
  }
  Service& service = BuildWithReaders(leases_);
  auto devices = service.devices().ListDevices(ctx_);
  ASSERT_TRUE(devices.has_value()) << devices.error().Text();
  EXPECT_EQ(devices->size(), 1100u);
  EXPECT_EQ(Stored().size(), 1024u);
}

TEST_F(DeviceListing, StoreAndNeighbourFailuresEndTheListing) {
  leases_.answer.value.leases = {Lease("aa:bb:cc:00:00:01", "192.168.10.5", true)};
  Service& service = BuildWithReaders(leases_);
  const base::Error broken("neighbour table unreadable");
  // The leases still read well here, so the listing gets as far as the neighbours and ends there,
  // before any store access.
  neighbors_.answer.error = broken;
  auto failed = service.devices().ListDevices(ctx_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), broken));

  // The reader's error must be cleared first, or the listing would end at the neighbours again and
  // never reach the store.
  neighbors_.answer.error.reset();
  // Without the table, the recording listing fails at its write, as only a lack of room is
  // tolerated there. The identity listing skips the write and fails when it reads the sightings,
  // hence the different text expected below.
  Sql("DROP TABLE device_observations;");
  auto recorded = service.devices().ListDevices(ctx_);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_NE(recorded.error().Text().find("device observation"), std::string::npos)
      << recorded.error().Text();
  auto listed = service.devices().ListDeviceIdentities(ctx_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().Text().find("list device observations"), std::string::npos)
      << listed.error().Text();
}

}  // namespace
}  // namespace corvane::service
