/*
 * Checks that a listing built over kept views gives the same devices, identity views, order and
 * JSON text as merging and resolving the whole inventory from scratch. The builders assemble one
 * configuration and sets of readings, and each set goes through both paths at the same fixed time.
 * Several listings run in a row over the same views, so one that altered something kept would show
 * up in the next comparison. A second test drives an Observation with a counting callback to see
 * when a listing, or its error, is reused.
 */
#include "router/service/devices/device_listing.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "config/codec_field.h"
#include "config/config.h"
#include "config/normalize.h"
#include "router/service/core/config_views.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/devices/identity.h"
#include "router/service/devices/inventory.h"
#include "router/service/mesh/mesh_gateway.h"
#include "router/service/observability/observation.h"
#include "router/service/service.h"
#include "router/store/config_record.h"
#include "router/store/records.h"

namespace corvane::service {
namespace {

// Both paths must be given the same time, since the age of a sighting depends on it: against this
// value the recent sightings are 28 hours old and the stale one about 61 days.
base::Time Now() { return ServiceTestTime("2026-01-31T12:00:00Z"); }

// Sets only the fields the listing tests vary; the rest keep their defaults until ListingConfig
// normalizes the whole configuration.
config::NetworkConfig Network(std::string id, std::string iface, std::string role, std::string cidr,
                              std::vector<config::StaticLease> statics) {
  config::NetworkConfig network;
  network.id = std::move(id);
  network.interface.name = std::move(iface);
  network.interface.role = std::move(role);
  network.cidr = std::move(cidr);
  network.dhcp.static_leases = std::move(statics);
  return network;
}

// The MAC is stored as given, so the upper-case one of the printer reaches Normalize unchanged.
config::StaticLease Static(std::string id, std::string mac, std::string ip, std::string host) {
  return {
      .id = std::move(id), .mac = std::move(mac), .ip = std::move(ip), .hostname = std::move(host)};
}

// Identity ids with their bindings.
using Identities = std::vector<std::pair<std::string, std::vector<config::DeviceIdentityBinding>>>;

// Eleven static leases on lan and guest (one a repeat of a MAC, one keyed by its address,
// one with neither MAC nor address) and one on wan, and a confirmed, policy-eligible
// identity for each of `identities`.
config::Config ListingConfig(const Identities& identities) {
  config::Config cfg;
  // The MAC ending in 02 appears on both lan and guest, with different addresses and host names,
  // so the merge has to deal with a repeated key. The printer's MAC is upper case here and lower
  // case in the readings.
  cfg.networks = {
      Network("lan", "eth1", "lan", "192.168.1.0/24",
              {Static("printer", "AA:BB:CC:00:00:01", "192.168.1.10", "printer"),
               Static("nas", "aa:bb:cc:00:00:02", "192.168.1.11", "nas"),
               Static("tv", "aa:bb:cc:00:00:03", "192.168.1.12", "tv"),
               Static("cam", "", "192.168.1.13", "cam"), Static("blank", "", "", "blank"),
               Static("zz-last", "aa:bb:cc:00:00:09", "192.168.1.19", ""),
               Static("lamp", "aa:bb:cc:00:00:0a", "192.168.1.20", "lamp"),
               Static("speaker", "aa:bb:cc:00:00:0b", "192.168.1.22", "Speaker")}),
      Network("guest", "eth2", "guest", "10.20.0.0/24",
              {Static("again", "aa:bb:cc:00:00:02", "10.20.0.11", "nas-again"),
               Static("kiosk", "aa:bb:cc:00:00:04", "10.20.0.14", "kiosk"),
               Static("alpha", "aa:bb:cc:00:00:05", "10.20.0.15", "")}),
      Network("wan", "eth0", "wan", "203.0.113.0/24",
              {Static("upstream", "aa:bb:cc:00:00:06", "203.0.113.6", "up")}),
  };
  // Identities are appended in the order given, because the configured views are compared in list
  // order.
  for (const auto& [id, bindings] : identities) {
    config::DeviceIdentity& identity = cfg.devices.emplace_back();
    identity.id = id;
    identity.confirmed = true;
    identity.policy_eligible = true;
    identity.bindings = bindings;
  }
  // Normalizing comes last, so that it covers the identities added above as well as the networks.
  return config::Normalize(std::move(cfg));
}

// Owns the vectors that DeviceReadings and the merge input are built from. DeviceReadings holds
// references only, so a value of this type has to outlive the Build call that reads it.
struct Readings {
  std::vector<leases::Lease> leases;
  std::vector<neighbors::Neighbor> neighbors;
  std::vector<store::DeviceObservation> sightings;
};

leases::Lease Lease(std::string mac, std::string ip, bool active, std::string host = "") {
  return {.expires_at = {},
          .mac = std::move(mac),
          .ip = std::move(ip),
          .hostname = std::move(host),
          .client_id = "01:" + std::string(host),
          .active = active};
}

// `state` and `active` come from the one flag, so they cannot disagree: false gives "stale" and
// inactive.
neighbors::Neighbor Neighbor(std::string ip, std::string mac, std::string iface, bool active) {
  return {.ip = std::move(ip),
          .mac = std::move(mac),
          .interface = std::move(iface),
          .state = active ? "reachable" : "stale",
          .source = "ip-neigh",
          .active = active};
}

// An empty `mac` makes a sighting known by its address alone, as for the camera. The fixed first
// sighting lies before every `last_seen` used here.
store::DeviceObservation Sighting(std::string mac, std::string ip, std::string host,
                                  const char* last_seen) {
  return {.mac = std::move(mac),
          .ip = std::move(ip),
          .hostname = std::move(host),
          .source = "dhcp",
          .first_seen = ServiceTestTime("2025-11-01T08:00:00Z"),
          .last_seen = ServiceTestTime(last_seen)};
}

// A lease moves the printer, a neighbour finds the tv, a sighting fills the camera, and new
// devices come from each reading: an active phone, an inactive neighbour whose observed id
// sorts among the kept ones, a sighting gone stale, and one whose observed id is the lamp's.
Readings TouchingReadings() {
  return {.leases = {Lease("aa:bb:cc:00:00:01", "192.168.1.50", true, "printer"),
                     Lease("aa:bb:cc:00:00:21", "192.168.1.21", true, "phone"),
                     Lease("aa:bb:cc:00:00:22", "203.0.113.22", true, "outside")},
          .neighbors = {Neighbor("192.168.1.12", "AA:BB:CC:00:00:03", "eth1", true),
                        Neighbor("10.20.0.30", "aa:bb:cc:00:00:30", "eth2", false),
                        Neighbor("203.0.113.9", "aa:bb:cc:00:00:31", "eth0", true)},
          .sightings = {Sighting("", "192.168.1.13", "camera", "2026-01-30T08:00:00Z"),
                        Sighting("aa:bb:cc:00:00:02", "192.168.1.11", "", "2026-01-30T08:00:00Z"),
                        Sighting("aa:bb:cc:00:00:40", "10.20.0.40", "old", "2025-12-01T08:00:00Z"),
                        Sighting("aa-bb-cc-00-00-0a", "192.168.1.60", "", "2026-01-30T08:00:00Z")}};
}

// Each call makes a separate ConfigViews object over its own copy of the configuration. Two calls
// with equal configurations therefore stand for two records, which the once-per-record test relies
// on.
std::shared_ptr<const ConfigViews> ViewsOf(const config::Config& cfg) {
  store::ConfigRecord record;
  record.config = cfg;
  return std::make_shared<const ConfigViews>(
      std::make_shared<const std::optional<store::ConfigRecord>>(std::move(record)));
}

// The listing over `views` against what the merge and resolution give without kept views.
void ExpectListingAsResolved(const std::shared_ptr<const ConfigViews>& views, const Readings& in) {
  // The expected side starts from the views' own normal configuration, so a difference can only
  // come from the listing and not from the input.
  const config::Config& cfg = views->Normal();
  std::vector<Device> want = MergeDeviceInventory({.cfg = cfg,
                                                   .leases = in.leases,
                                                   .neighbors = in.neighbors,
                                                   .sightings = in.sightings,
                                                   .now = Now()});
  // Annotating comes before the views are resolved, so `want` already carries the identity
  // summaries that the listing's devices are compared with.
  AnnotateDevicesWithIdentities(want, Now(), cfg);
  const std::vector<DeviceIdentityView> want_views =
      ResolveDeviceIdentities(want, Now(), cfg).views;

  // Only the views can carry anything from one call to the next; the readings are passed afresh.
  const std::shared_ptr<const DeviceListing> listing = DeviceListing::Build(
      views,
      {.leases = in.leases, .neighbors = in.neighbors, .sightings = in.sightings, .now = Now()});
  // Both wrappers share the one listing, so devices and identity views are checked against the
  // same resolution.
  const DeviceList devices(listing);
  const DeviceIdentityList identities(listing);
  // Without this count, a listing that kept nothing and resolved every device itself would pass
  // all the comparisons below. The bound leaves little room: in the third case's second listing,
  // tv, zz-last and speaker are keyed leases that no reading names and no identity claims. A new
  // reading or binding for one of them may need another untouched lease in ListingConfig.
  size_t kept = 0;
  for (size_t i = 0; i < listing->Size(); ++i) kept += listing->Kept(i) ? 1 : 0;
  EXPECT_GE(kept, 3U);  // what is compared is mostly the kept part
  EXPECT_EQ(devices.ToVector(), want);
  // Equal vectors do not settle this: the listing writes kept devices from texts encoded earlier,
  // which could differ from a fresh encoding even when the devices are equal.
  EXPECT_EQ(json::Encode(devices), json::Encode(want));
  EXPECT_EQ(identities.ToVector(), want_views);
  EXPECT_EQ(json::Encode(identities), json::Encode(want_views));
  // One side gets the configured views alone and the other all views, so this also shows that
  // observed views add no events.
  EXPECT_EQ(DeviceIdentityEvents(identities.Configured(), Now()),
            DeviceIdentityEvents(want_views, Now()));

  // The mesh inventory encodes its kept entries: the same text as from the devices.
  const MeshGatewayInventoryAnswer answer{.inventory = MeshGatewayInventoryFrom(cfg, {}, Now()),
                                          .devices = devices};
  // The answer on the left holds an inventory made with no devices and takes them from the
  // listing, while the right side builds its inventory from the full vector.
  EXPECT_EQ(json::Encode(answer), json::Encode(MeshGatewayInventoryFrom(cfg, want, Now())));
}

TEST(ListingOverKeptViews, EqualsTheResolutionWithoutThem) {
  struct Case {
    std::string name;
    Identities identities;
    Readings readings;
  };
  // The cases go from nothing kept being disturbed to claims that pull kept devices back into
  // resolution. In the fourth, "b" is listed before "a", so list order and id order differ, and
  // "NAS" differs in case from the lease's host name.
  const std::vector<Case> cases = {
      {"nothing observed, nothing configured", {}, {}},
      {"readings touch static leases and add devices", {}, TouchingReadings()},
      {"an identity claims a kept static lease and a touched one",
       {{"printer-id", {{"static_lease", "printer", "", "trusted"}}},
        {"kiosk-id", {{"mac", "aa:bb:cc:00:00:04", "", "trusted"}}},
        {"lamp-id", {{"hostname", "lamp", "lan", "hint"}}}},
       TouchingReadings()},
      {"two identities claim one static lease, one also a stale sighting",
       {{"b", {{"hostname", "NAS", "", "hint"}}},
        {"a", {{"mac", "aa:bb:cc:00:00:02", "", "trusted"}, {"hostname", "old", "", "hint"}}}},
       TouchingReadings()},
      {"an identity claims the static lease without a key and a new device",
       {{"blank-id", {{"hostname", "blank", "", "hint"}, {"hostname", "phone", "", ""}}}},
       TouchingReadings()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made once per case and shared by the three comparisons below; making it anew for each would
    // hide any change a listing left behind.
    const std::shared_ptr<const ConfigViews> views = ViewsOf(ListingConfig(c.identities));
    ExpectListingAsResolved(views, c.readings);
    // Listed again over the same views, with other readings, and then with none: what one
    // listing merged stays its own.
    Readings other = c.readings;
    // The base readings never name alpha's MAC, so this lease touches a device that the previous
    // listing could take as kept.
    other.leases.push_back(Lease("aa:bb:cc:00:00:05", "10.20.0.15", false, "alpha"));
    // With the neighbours gone, nothing reads the tv any more. It has to come out as the static
    // lease alone gives it, without what the first listing merged into its own copy.
    other.neighbors.clear();
    ExpectListingAsResolved(views, other);
    ExpectListingAsResolved(views, {});
  }
}

// A request's observation keeps the listing it made for the record in force: its devices
// are resolved once, whatever asks for them; another record's views list again.
TEST(ListingOverKeptViews, OneRequestListsOncePerRecord) {
  const ServiceDependencies deps;
  const base::Context ctx = base::Context::Background();
  Observation observed(deps, ctx);
  const std::shared_ptr<const ConfigViews> views = ViewsOf(ListingConfig({}));
  const Readings in = TouchingReadings();
  // Counts every run of a listing callback, the failing one below included, so the final 2 covers
  // both records.
  int made = 0;
  const auto list = [&]() -> Reading<std::shared_ptr<const DeviceListing>> {
    ++made;
    return DeviceListing::Build(
        views,
        {.leases = in.leases, .neighbors = in.neighbors, .sightings = in.sightings, .now = Now()});
  };
  const auto& first = observed.DeviceListingOf(views, list);
  ASSERT_TRUE(first.has_value());
  const DeviceListing* kept = first->get();
  // The same pointer shows that the listing itself is reused, where an equal one built again would
  // have another address.
  EXPECT_EQ(observed.DeviceListingOf(views, list)->get(), kept);
  EXPECT_EQ(made, 1);

  // The configuration equals the first one, but the views are another object. The failing callback
  // below runs all the same, so reuse goes by the views and not by their content.
  const std::shared_ptr<const ConfigViews> written = ViewsOf(ListingConfig({}));
  const base::Error broken("list device observations: store closed");
  const auto& failed =
      observed.DeviceListingOf(written, [&]() -> Reading<std::shared_ptr<const DeviceListing>> {
        ++made;
        return std::unexpected(broken);
      });
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), broken));
  // `list` would succeed if it ran. The missing value and the unchanged count show that a failure
  // is not tried again within one observation.
  EXPECT_FALSE(observed.DeviceListingOf(written, list).has_value());  // the error is kept too
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace corvane::service
