/*
 * Builds small device lists and configurations in memory, runs them through
 * ResolveDeviceIdentities, AnnotateDevicesWithIdentities and DeviceIdentityEvents, and checks the
 * views, summaries and events that come out. The helpers at the top make devices, identities and
 * configurations and look a configured view up by id; the tests share no mutable state, so they
 * can run in any order. The cases cover how a binding matches evidence, when evidence goes stale,
 * how rival claims conflict, which trust wins, and how the views are ordered. The last test covers
 * the two text helpers.
 */
#include "router/service/devices/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/ids/identifiers.h"

namespace corvane::service {
namespace {

// Already in canonical form, so these can be compared directly with normalised values and used as
// keys into the summaries.
constexpr const char* kM1 = "aa:bb:cc:00:00:01";
constexpr const char* kM2 = "aa:bb:cc:00:00:02";

// A fixed, non-zero time: a zero one would make the resolver read the system clock, and the ages
// below would drift.
base::Time Now() { return ServiceTestTime("2026-01-31T12:00:00Z"); }

// Leaves last_seen, the host name and the leases at their defaults; a test that needs them sets
// them on the result.
Device Dev(std::string mac, std::string ip, std::string network, bool active,
           std::string source = "dhcp") {
  Device d;
  // The id is taken before the moves below, which leave mac and ip with unspecified contents.
  d.id = DeviceID(mac, ip);
  d.mac = std::move(mac);
  d.ip = std::move(ip);
  d.network_id = std::move(network);
  d.active = active;
  d.source = std::move(source);
  return d;
}

// Confirmed and eligible by default, so a view that is not policy-eligible owes that to its
// evidence or to a conflict unless the test passes false.
config::DeviceIdentity Identity(std::string id, std::vector<config::DeviceIdentityBinding> bindings,
                                bool confirmed = true, bool eligible = true) {
  config::DeviceIdentity identity;
  identity.id = std::move(id);
  identity.confirmed = confirmed;
  identity.policy_eligible = eligible;
  identity.bindings = std::move(bindings);
  return identity;
}

// The bindings go in as written: the resolver normalises the configuration itself, which lets
// tests use padded values and aliases such as "ip".
config::Config WithIdentities(std::vector<config::DeviceIdentity> identities) {
  config::Config cfg;
  cfg.devices = std::move(identities);
  return cfg;
}

// Null for an id without a configured view, which includes the observed ones. The pointer refers
// into r.views, so r must outlive it.
const DeviceIdentityView* Find(const DeviceIdentityResolution& r, const std::string& id) {
  auto at = r.configured_views.find(id);
  return at == r.configured_views.end() ? nullptr : &r.views[at->second];
}

// A plain laptop on lan with a DHCP client id, a printer with a static lease that is away,
// and an IPv6-only neighbour on guest.
std::vector<Device> Devices() {
  Device laptop = Dev(kM1, "192.168.1.5", "lan", true);
  laptop.hostname = "laptop";
  // The lease is the one place in this fixture where a client id occurs, so the client id case
  // below depends on it.
  laptop.lease = leases::Lease{.expires_at = {}, .mac = kM1, .ip = "192.168.1.5",
                               .hostname = "laptop", .client_id = "01:aa:bb", .active = true};
  Device printer = Dev(kM2, "192.168.1.6", "lan", false, "static");
  printer.hostname = "printer";
  printer.static_lease = config::StaticLease{.id = "printer-lease", .mac = kM2,
                                             .ip = "192.168.1.6", .hostname = "printer"};
  // About 395 days before Now(), far beyond the 720 hour limit, so the match in the static lease
  // case shows that static evidence is exempt from ageing.
  printer.last_seen = ServiceTestTime("2025-01-01T00:00:00Z");
  // Without a MAC, and with the address in capitals, so the IPv6 case has to match through the
  // canonical text: "FD00::A" here and "fd00:0::a" in the binding both become "fd00::a".
  Device phone = Dev("", "FD00::A", "guest", true, "ip-neigh");
  return {laptop, printer, phone};
}

// Each case resolves one identity with one binding against all three devices. A matched hint still
// gives state "trusted"; what a plain hint does not give is policy eligibility, while a static
// lease gives it even as a hint.
TEST(ResolveDeviceIdentities, EachBindingTypeAndTrust) {
  struct Case {
    std::string name;
    // The initialisers below give type, value, network id and trust, in that order; an empty
    // network means the binding is not limited to one.
    config::DeviceIdentityBinding binding;
    std::string value, binding_state, state, confidence;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"trusted MAC in another form", {"mac", "AA-BB-CC-00-00-01", "", "trusted"},
       kM1, "matched", "trusted", "trusted", true},
      {"hint MAC: no trusted evidence", {"mac", kM1, "", "hint"},
       kM1, "matched", "trusted", "trusted", false},
      {"ip alias of ipv4", {"ip", " 192.168.1.5 ", "", "hint"},
       "192.168.1.5", "matched", "trusted", "trusted", false},
      {"IPv6 in another form", {"ipv6", "fd00:0::a", "", "trusted"},
       "fd00::a", "matched", "trusted", "trusted", true},
      {"host name with dots and capitals", {"hostname", ".Laptop.", "", "hint"},
       "laptop", "matched", "trusted", "trusted", false},
      {"client id in capitals", {"client_id", "01:AA:BB", "", "hint"},
       "01:aa:bb", "matched", "trusted", "trusted", false},
      {"static lease of an absent device never goes stale",
       {"static_lease", "printer-lease", "", "hint"},
       "printer-lease", "matched", "trusted", "trusted", true},
      {"unparsable MAC", {"mac", "not-a-mac", "", "trusted"}, "", "missing", "confirmed", "hint",
       false},
      {"network-limited binding ignores another network", {"mac", kM1, "guest", "trusted"},
       kM1, "missing", "confirmed", "hint", false},
      {"network-limited binding on its network", {"mac", kM1, "lan", "trusted"},
       kM1, "matched", "trusted", "trusted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ResolveDeviceIdentities(Devices(), Now(), WithIdentities({Identity("x", {c.binding})}));
    const DeviceIdentityView* view = Find(r, "x");
    ASSERT_NE(view, nullptr);
    // Asserted rather than expected, because the lines below index the first binding.
    ASSERT_EQ(view->bindings.size(), 1u);
    EXPECT_EQ(view->bindings[0].value, c.value);
    EXPECT_EQ(view->bindings[0].state, c.binding_state);
    EXPECT_EQ(view->state, c.state);
    EXPECT_EQ(view->confidence, c.confidence);
    EXPECT_EQ(view->policy_eligible, c.eligible);
    // The per-identity address map has an entry exactly when the view is policy-eligible, so a
    // policy reading it cannot pick up the addresses of an identity known by hints alone.
    EXPECT_EQ(r.current_ips.contains("x"), c.eligible);
  }
}

// Pins the boundary: an age of exactly 720 hours is not greater than the limit and still matches,
// while one second more turns the binding stale and drops the view from "trusted" to "confirmed".
TEST(ResolveDeviceIdentities, EvidenceGoesStaleJustAfter720Hours) {
  struct Case {
    std::string name;
    std::chrono::seconds age;
    std::string binding_state, state;
  };
  const std::vector<Case> cases = {
      {"exactly 720 h", std::chrono::hours(720), "matched", "trusted"},
      {"720 h and a second", std::chrono::hours(720) + std::chrono::seconds(1), "stale",
       "confirmed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Inactive and from the default "dhcp" source, since active or static evidence would not age
    // at all.
    Device away = Dev(kM1, "192.168.1.5", "lan", false);
    away.last_seen = Now().Add(-c.age);
    const auto r =
        ResolveDeviceIdentities({away}, Now(), WithIdentities({Identity("x", {{"mac", kM1, "", ""}})}));
    const DeviceIdentityView* view = Find(r, "x");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->bindings[0].state, c.binding_state);
    EXPECT_EQ(view->state, c.state);
    EXPECT_FALSE(view->active);
  }
}

TEST(ResolveDeviceIdentities, ClaimsOfTwoIdentitiesConflict) {
  // a and b both bind both devices' MACs; c also binds an unseen MAC that d binds too.
  const config::Config cfg = WithIdentities({
      Identity("b", {{"mac", kM1, "", ""}, {"mac", kM2, "", ""}}),
      Identity("a", {{"mac", kM1, "", ""}, {"mac", kM2, "", ""}}),
      Identity("c", {{"hostname", "tv", "", ""}, {"mac", "aa:bb:cc:00:00:09", "", ""}}),
      Identity("d", {{"mac", "aa:bb:cc:00:00:09", "", ""}}),
  });
  // No identity binds this MAC; the host name set below is the only link to c.
  Device tv = Dev("aa:bb:cc:00:00:03", "192.168.1.7", "lan", true);
  tv.hostname = "tv";
  std::vector<Device> devices = {Dev(kM1, "192.168.1.5", "lan", true),
                                 Dev(kM2, "192.168.1.6", "lan", true), tv};
  const auto r = ResolveDeviceIdentities(devices, Now(), cfg);

  for (const char* id : {"a", "b"}) {
    SCOPED_TRACE(id);
    const DeviceIdentityView* view = Find(r, id);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->state, "conflicted");
    EXPECT_FALSE(view->policy_eligible);
    std::vector<std::string> signals;
    for (const auto& conflict : view->conflicts) {
      // Collected in list order, so the comparison after the loop checks order as well as content.
      signals.push_back(conflict.signal);
      EXPECT_EQ(conflict.identity_ids, (std::vector<std::string>{"a", "b"}));
    }
    // One runtime conflict although two devices match both.
    EXPECT_EQ(signals, (std::vector<std::string>{std::string("mac||") + kM1,
                                                 std::string("mac||") + kM2, "runtime-device"}));
    // A conflict does not hide that the bound MAC was seen: the binding stays "matched" while the
    // view is "conflicted". Compare c's second binding below, whose MAC no device has and which
    // shows "conflicted".
    EXPECT_EQ(view->bindings[0].state, "matched");
  }
  const DeviceIdentityView* a = Find(r, "a");
  ASSERT_NE(a, nullptr);
  ASSERT_FALSE(a->conflicts.empty());
  EXPECT_EQ(a->conflicts.front().message,
            "configured binding is claimed by more than one identity");
  // The view's message speaks of the configured claim; the device's summary names the identities
  // whose evidence met on it, sorted by id although b is configured first.
  EXPECT_EQ(r.summaries.at(kM1).conflicts,
            (std::vector<std::string>{"runtime evidence matches multiple configured identities: a, b"}));
  EXPECT_EQ(r.summaries.at(kM1).state, "conflicted");

  // The tv matches c alone, but c's view is conflicted through the MAC d also claims.
  const DeviceIdentityView* c = Find(r, "c");
  ASSERT_NE(c, nullptr);
  ASSERT_GE(c->bindings.size(), 2u);
  EXPECT_EQ(c->bindings[1].state, "conflicted");
  const DeviceIdentitySummary& tv_summary = r.summaries.at("aa:bb:cc:00:00:03");
  // The summary falls back to the observed id instead of naming c: network "lan" and the MAC, with
  // each ':' turned into '-'.
  EXPECT_EQ(tv_summary.id, "observed-lan-aa-bb-cc-00-00-03");
  EXPECT_EQ(tv_summary.conflicts,
            (std::vector<std::string>{"runtime evidence matches multiple configured identities: c"}));
}

// The same two bindings in either order give different trust. With the hint first, the MAC
// evidence stays a hint and the identity is not eligible, although a trusted MAC binding follows.
TEST(ResolveDeviceIdentities, TrustFollowsTheFirstBindingThatMatchesADevice) {
  // Has no lease, so it yields just three pieces of evidence: host name, address and MAC.
  Device laptop = Dev(kM1, "192.168.1.5", "lan", true);
  laptop.hostname = "laptop";
  const config::DeviceIdentityBinding hint{"hostname", "laptop", "", "hint"};
  const config::DeviceIdentityBinding trusted{"mac", kM1, "", "trusted"};
  struct Case {
    std::string name;
    std::vector<config::DeviceIdentityBinding> bindings;
    bool confirmed;
    std::string state, mac_trust;
    bool eligible;
  };
  const std::vector<Case> cases = {
      {"hint first keeps the hint copies", {hint, trusted}, true, "trusted", "hint", false},
      {"trusted first", {trusted, hint}, true, "trusted", "trusted", true},
      {"unconfirmed with evidence", {trusted}, false, "unconfirmed", "trusted", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ResolveDeviceIdentities(
        {laptop}, Now(), WithIdentities({Identity("x", c.bindings, c.confirmed)}));
    const DeviceIdentityView* view = Find(r, "x");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->state, c.state);
    EXPECT_EQ(view->policy_eligible, c.eligible);
    EXPECT_TRUE(view->active);
    // The view lists its current addresses even when it is not eligible, unlike the resolution's
    // current_ips map.
    EXPECT_EQ(view->current_ips, (std::vector<std::string>{"192.168.1.5"}));
    // Evidence is unique by key, source and device, active first, then by type.
    std::vector<std::string> evidence;
    for (const auto& item : view->evidence) evidence.push_back(item.type + "/" + item.trust);
    // Host name and address remain hints in all three cases; the MAC's trust alone varies.
    EXPECT_EQ(evidence, (std::vector<std::string>{"hostname/hint", "ipv4/hint", "mac/" + c.mac_trust}));
  }
}

TEST(ResolveDeviceIdentities, UnclaimedDevicesGetObservedViewsSortedLast) {
  const config::Config cfg = WithIdentities({
      Identity("zeta", {{"mac", kM1, "", ""}}),
      Identity("alpha", {{"mac", "aa:bb:cc:00:00:07", "", ""}}),
      Identity("beta", {{"mac", kM2, "", ""}}),
      Identity("gamma", {{"mac", kM2, "", ""}}),
  });
  // In order: claimed by zeta, contested by beta and gamma, unclaimed without a network, and
  // unclaimed without a MAC. Alpha's MAC belongs to none of them.
  std::vector<Device> devices = {Dev(kM1, "192.168.1.5", "lan", true),
                                 Dev(kM2, "192.168.1.6", "lan", false),
                                 Dev("aa:bb:cc:00:00:03", "192.168.1.7", "", false),
                                 Dev("", "10.20.0.9", "guest", true)};
  AnnotateDevicesWithIdentities(devices, Now(), cfg);
  const auto r = ResolveDeviceIdentities(devices, Now(), cfg);
  std::vector<std::string> ids;
  for (const auto& view : r.views) ids.push_back(view.id);
  // Beta and gamma lead as conflicted, zeta follows as active, then the idle alpha. The observed
  // views come last, the active guest device before the inactive one, whose empty network id
  // became "network".
  EXPECT_EQ(ids, (std::vector<std::string>{"beta", "gamma", "zeta", "alpha",
                                           "observed-guest-10-20-0-9",
                                           "observed-network-aa-bb-cc-00-00-03"}));
  const DeviceIdentityView& observed = r.views[4];
  EXPECT_FALSE(observed.configured);
  EXPECT_EQ(observed.state, "observed");
  // With neither host name nor MAC, the device is named by its address.
  EXPECT_EQ(observed.name, "10.20.0.9");
  EXPECT_EQ(observed.subject_id, "device:observed-guest-10-20-0-9");

  EXPECT_EQ(devices[0].subject_id, "device:zeta");
  ASSERT_TRUE(devices[0].identity.has_value());
  EXPECT_EQ(devices[0].identity->state, "trusted");
  EXPECT_TRUE(devices[0].identity->policy_eligible);
  EXPECT_EQ(devices[3].subject_id, "device:observed-guest-10-20-0-9");
  EXPECT_EQ(devices[3].identity->name, "10.20.0.9");

  // Events for configured views only, in list order.
  std::vector<std::string> events;
  // The id ends in the view's state and the kind in its own word, so beta pairs "conflicted" with
  // "conflict".
  for (const auto& e : DeviceIdentityEvents(r.views, Now())) events.push_back(e.id + " " + e.kind);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "device-identity-beta-conflicted device.identity.conflict",
                        "device-identity-gamma-conflicted device.identity.conflict",
                        "device-identity-zeta-trusted device.identity.trusted",
                        "device-identity-alpha-confirmed device.identity.confirmed"}));
  // An unconfirmed identity without bindings leaves all four devices unclaimed, yet one event
  // results, because observed views are skipped.
  const auto unconfirmed =
      DeviceIdentityEvents(ResolveDeviceIdentities(devices, Now(),
                                                   WithIdentities({Identity("u", {}, false)}))
                               .views,
                           Now());
  ASSERT_EQ(unconfirmed.size(), 1u);
  EXPECT_EQ(unconfirmed[0].kind, "device.identity.observed");
  EXPECT_EQ(unconfirmed[0].summary, "device identity u observed");
  EXPECT_EQ(unconfirmed[0].fields.at("policy_eligible"), "false");
  // Index 2 is zeta, by the order checked above.
  const auto zeta = DeviceIdentityEvents({r.views[2]}, Now());
  EXPECT_EQ(zeta[0].fields.at("current_ips"), "192.168.1.5");
  EXPECT_EQ(zeta[0].fields.at("network_ids"), "lan");
  EXPECT_EQ(zeta[0].source, "devices");
}

TEST(IdentityText, UniqueStringsAndFirstNonEmptyString) {
  // Trimming leaves b, a, b and A; sorting by bytes puts the capital first, and the second b is
  // dropped. Case is kept, so "A" and "a" both stay.
  EXPECT_EQ(UniqueStrings({" b", "a ", "", "  ", "b", "A"}),
            (std::vector<std::string>{"A", "a", "b"}));
  EXPECT_TRUE(UniqueStrings({}).empty());
  EXPECT_EQ(FirstNonEmptyString({"", "  ", " x ", "y"}), "x");
  EXPECT_EQ(FirstNonEmptyString({" "}), "");
}

}  // namespace
}  // namespace corvane::service
