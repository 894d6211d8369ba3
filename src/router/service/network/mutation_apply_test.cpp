// The single-object changes through the service on the real store in dry-run mode: each
// applied and audited under its action and text, refusals storing nothing, and the
// revision check against concurrent changes.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "router/compile/router_transition.h"
#include "router/service/config/config_apply_fixture_test.h"
#include "router/service/devices/devices.h"
#include "router/service/devices/inputs.h"
#include "router/service/errors.h"
#include "router/service/network/inputs.h"
#include "router/service/network/mutations.h"
#include "router/service/network/network.h"

namespace corvane::service {
namespace {

// Runs changes through the service with the real transition compiler wrapped in a counter. The
// count shows whether a change got as far as planning, and the hook lets a test act between the
// moment a change reads its starting state and the moment it commits.
class SingleObjectChange : public ConfigApplyTest {
 protected:
  // The real compiler with `hook` run before each call (from 1).
  void BuildDryRun(std::function<void(size_t)> hook = {}) {
    // The wrapper owns the hook but reaches the counter through this. Building again replaces the
    // hook and does not reset plans_, so a hook that waits for call 1 fires only if no plan was
    // made before.
    Build(apply::kModeDryRun,
          [this, hook = std::move(hook)](const config::Config& current,
                                         const config::Config& desired, bool has) {
            ++plans_;
            if (hook) hook(plans_);
            return compile::RouterTransitionPlan(current, desired, has);
          });
  }

  void ExpectApplied(const ApplyOutcome& got) {
    // The streamed text is evaluated only when the expectation fails, so an absent error is not
    // dereferenced.
    EXPECT_FALSE(got.error.has_value()) << got.error->Text();
    for (const std::string& e : got.result.validation.errors) ADD_FAILURE() << e;
  }

  size_t plans_ = 0;
};

StaticRouteInput Route(std::string destination, std::string reason = "") {
  StaticRouteInput in;
  in.destination = std::move(destination);
  in.gateway = "192.168.10.254";
  in.interface = "eth1";
  in.reason = std::move(reason);
  return in;
}

// The cases share one store and run in order, each on top of what the previous ones stored. The
// removal at the end needs the identity stored just before it, and the lists read after the loop
// need the earlier cases.
TEST_F(SingleObjectChange, EachChangeIsAppliedAndAuditedUnderItsText) {
  BuildDryRun();
  StoreConfirmed(config::Normalize(config::Default()));
  struct Case {
    const char* name;
    std::function<ApplyOutcome()> change;
    std::string action;
    std::string summary;
  };
  PolicyRouteInput policy;
  policy.enabled = true;
  policy.source = "192.168.10.0/24";
  policy.interface = "eth0";
  policy.gateway = "192.0.2.1";
  policy.table = 100;
  policy.priority = 1000;
  // The outer blanks and the line break are there to be collapsed: the audit and the snapshot must
  // carry "send the lab out of eth0". The edit itself returns a reason as given, so the tidying
  // belongs to the apply.
  policy.reason = "  send the lab\n out of eth0 ";
  RoutingProbeProfileInput profile;
  profile.targets = {"1.1.1.1"};
  WANFailoverInput failover;
  failover.members = {{.network_id = "wan", .gateway = "192.0.2.1", .metric = 10}};
  WANLoadBalanceInput balance;
  balance.members = {{.network_id = "wan", .gateway = "192.0.2.1", .weight = 2}};
  InterfaceAssignment assign;
  assign.network_id = "lan";
  assign.name = "eth1";
  assign.mtu = 1400;
  DeviceIdentityInput identity;
  identity.name = "Living room TV";
  identity.bindings = {
      {.type = "mac", .value = "aa:bb:cc:00:00:10", .network_id = "", .trust = ""}};
  const std::vector<Case> cases = {
      {"static route",
       [&] { return service_->network().AddStaticRoute(ctx_, "alice", Route("10.99.0.0/16")); },
       "routing.static_route.upsert", "configure static route route-10-99-0-0-16"},
      {"policy route with a reason",
       [&] { return service_->network().AddPolicyRoute(ctx_, "alice", policy); },
       "routing.policy_route.upsert", "send the lab out of eth0"},
      {"probe profile",
       [&] { return service_->network().AddRoutingProbeProfile(ctx_, "alice", profile); },
       "routing.probe_profile.upsert", "configure routing probe profile probe-wan-probe"},
      {"failover", [&] { return service_->network().AddWANFailover(ctx_, "alice", failover); },
       "routing.failover.upsert", "configure WAN failover failover-wan"},
      {"load balance",
       [&] { return service_->network().AddWANLoadBalance(ctx_, "alice", balance); },
       "routing.load_balance.upsert", "configure WAN load balancing load-balance-wan"},
      {"interface assignment",
       [&] { return service_->network().AssignInterface(ctx_, "alice", assign); },
       "interface.assign", "assign interface eth1 to network lan"},
      {"static lease",
       [&] {
         // The expected id lease-tv comes from the "tv" field, and the MAC address is deliberately
         // in upper case.
         return service_->devices().AddStaticLease(
             ctx_, "alice", {"lan", "", "AA:BB:CC:00:00:10", "192.168.10.50", "tv", ""});
       },
       "dhcp.static_lease.upsert", "configure static DHCP lease lease-tv on network lan"},
      {"DNS host",
       [&] {
         return service_->devices().AddDNSHost(ctx_, "alice", {"", "nas.lan", "192.168.10.30", ""});
       },
       "dns.host.upsert", "configure DNS host host-nas-lan"},
      {"device identity",
       [&] { return service_->devices().UpsertDeviceIdentity(ctx_, "alice", identity); },
       "device.identity.upsert", "configure device identity device-living-room-tv"},
      {"device identity removal",
       [&] {
         // Here the actor is the last argument, after the reason, and not the second as in the
         // other calls. Both are texts, so a swap would still compile; the audit's actor is what
         // would show it. The blanks around the id have to be trimmed for the identity to be
         // found.
         return service_->devices().DeleteDeviceIdentity(ctx_, " device-living-room-tv ", "",
                                                         "alice");
       },
       "device.identity.delete", "remove device identity device-living-room-tv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the change, because its updated_at is compared with the record stored
    // afterwards.
    const store::ConfigRecord before = Record();
    ApplyOutcome got = c.change();
    ExpectApplied(got);
    ASSERT_TRUE(got.result.snapshot.has_value());
    EXPECT_EQ(got.result.snapshot->reason, "pre-apply: " + c.summary);
    // The newest audit record comes first, so index 0 belongs to the change just made.
    const store::AuditRecord audit = Audits().at(0);
    EXPECT_EQ(audit.actor, "alice");
    EXPECT_EQ(audit.action, c.action);
    EXPECT_EQ(audit.summary, c.summary);
    // The time must move strictly forward: updated_at is the revision that a conditional commit
    // compares, so an equal value would hide a change from a concurrent one.
    EXPECT_TRUE(before.updated_at.Before(Record().updated_at));
    // The result must report exactly what was stored, including any normalisation done on the way.
    EXPECT_EQ(Record().config, got.result.config);
  }

  // What the lists read back.
  auto routes = service_->network().ListStaticRoutes(ctx_);
  ASSERT_TRUE(routes.has_value());
  ASSERT_EQ(routes->size(), 1U);
  EXPECT_EQ((*routes)[0].gateway, "192.168.10.254");
  auto policies = service_->network().ListPolicyRoutes(ctx_);
  ASSERT_TRUE(policies.has_value());
  EXPECT_EQ(policies->at(0).id, "policy-192-168-10-0-24-to-eth0");
  // The input set targets only; the timeout of 4000 is the default filled in by normalisation, as
  // is the metric of 100 on the load-balance group below.
  EXPECT_EQ(service_->network().ListRoutingProbeProfiles(ctx_)->at(0).timeout_ms, 4000);
  // The input left enabled out, and a group stays off unless it is switched on explicitly.
  EXPECT_FALSE(service_->network().ListWANFailover(ctx_)->at(0).enabled);
  EXPECT_EQ(service_->network().ListWANLoadBalance(ctx_)->at(0).metric, 100);
  EXPECT_EQ(Record().config.networks.at(0).interface.mtu, 1400);
  // The last case removed the only identity, so its device is gone again.
  EXPECT_TRUE(Record().config.devices.empty());
}

// With nothing stored a list still succeeds. It reads the default configuration, which has neither
// static routes nor load-balance groups, so the result is a value holding no items and not an
// error.
TEST_F(SingleObjectChange, ListsAreEmptyNotAbsentAndReadTheDefaultWhenNothingIsStored) {
  BuildDryRun();
  auto routes = service_->network().ListStaticRoutes(ctx_);
  ASSERT_TRUE(routes.has_value());
  EXPECT_TRUE(routes->empty());
  EXPECT_TRUE(service_->network().ListWANLoadBalance(ctx_)->empty());
}

// Nothing of a refused change is stored or audited, whatever refused it.
TEST_F(SingleObjectChange, RefusalsStoreNothing) {
  BuildDryRun();
  config::Config stored = config::Normalize(config::Default());
  // This stores a PPPoE account for alice with a real password, so the assignment below that names
  // bob is a change of account and cannot inherit it.
  stored.networks.at(1).interface.name = "ppp0";
  stored.networks.at(1).interface.mode = "pppoe";
  stored.networks.at(1).interface.pppoe = config::PPPoEConfig{.parent = "eth0",
                                                              .username = "alice",
                                                              .password = "s3cret",
                                                              .service_name = "",
                                                              .ac_name = ""};
  StoreConfirmed(stored);
  struct Case {
    const char* name;
    std::function<ApplyOutcome()> change;
    // A reference and not a copy, because the loop compares its address with that of
    // kErrInvalidConfig to tell the two kinds of refusal apart.
    const base::Error& sentinel;
    std::string error;  // the start of its text
  };
  // This is what a client sends when it edits the user name in a view and returns the masked
  // password with it.
  InterfaceAssignment echoed;
  echoed.network_id = "wan";
  echoed.pppoe = config::PPPoEConfig{.parent = "eth0",
                                     .username = "bob",
                                     .password = "[redacted]",
                                     .service_name = "",
                                     .ac_name = ""};
  InterfaceAssignment bad_name;
  bad_name.network_id = "lan";
  // Linux allows 15 characters in an interface name and this one has 25.
  bad_name.name = "this-name-is-far-too-long";
  const std::vector<Case> cases = {
      {"a malformed MAC",
       [&] {
         return service_->devices().AddStaticLease(
             ctx_, "alice", {"lan", "", "not-a-mac", "192.168.10.50", "", ""});
       },
       kErrInvalidConfig, "invalid router config"},
      {"a malformed address",
       [&] {
         // The first part, 300, exceeds the 255 that fits in an IPv4 octet.
         return service_->devices().AddDNSHost(ctx_, "alice", {"", "nas.lan", "300.1.1.1", ""});
       },
       kErrInvalidConfig, "invalid router config"},
      {"an id that breaks the identifier rule",
       [&] {
         StaticRouteInput in = Route("10.99.0.0/16");
         // The blank and the exclamation mark break the rule. A given id is checked and refused,
         // not cleaned up into a valid one.
         in.id = "bad id!";
         return service_->network().AddStaticRoute(ctx_, "alice", in);
       },
       kErrInvalidConfig, "invalid router config"},
      {"an interface name the kernel refuses",
       [&] { return service_->network().AssignInterface(ctx_, "alice", bad_name); },
       kErrInvalidConfig, "invalid router config"},
      {"the marker as a new account's password",
       [&] { return service_->network().AssignInterface(ctx_, "alice", echoed); },
       kErrInvalidConfig,
       "invalid router config: pppoe password is required when the PPPoE account changes"},
      {"a lease on a network that does not exist",
       [&] {
         // A lease needs an existing network and gives a not-found error otherwise, whereas an
         // interface assignment for an unknown id appends a new network.
         return service_->devices().AddStaticLease(ctx_, "alice",
                                                   {"dmz", "", "aa:bb:cc:00:00:10", "", "", ""});
       },
       kErrNotFound, R"(not found: network "dmz")"},
      {"an unknown identity",
       [&] { return service_->devices().DeleteDeviceIdentity(ctx_, "tv", "", "alice"); },
       kErrNotFound, R"(not found: device identity "tv")"},
  };
  const store::ConfigRecord before = Record();
  const size_t audits = Audits().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so the zero expected below speaks for this change alone.
    plans_ = 0;
    ApplyOutcome got = c.change();
    ASSERT_TRUE(got.error.has_value());
    EXPECT_TRUE(base::Is(*got.error, c.sentinel)) << got.error->Text();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message may vary.
    EXPECT_EQ(got.error->Text().rfind(c.error, 0), 0U) << got.error->Text();
    // Only an invalid configuration carries a failed validation. The not-found refusals have no
    // such result to check.
    if (&c.sentinel == &kErrInvalidConfig) {
      EXPECT_FALSE(got.result.validation.valid);
    }
    // Each refusal comes before the compiler is called, so there is no plan that could run.
    EXPECT_EQ(plans_, 0U);
    EXPECT_EQ(Record(), before);
    EXPECT_EQ(Audits().size(), audits);
  }
  EXPECT_TRUE(executor_->Plans().empty());
}

// Of two changes begun from one stored state only the first commits: the second finds the
// revision moved on when it commits, and nothing of it is stored.
TEST_F(SingleObjectChange, TheSecondOfTwoChangesFromOneStateLoses) {
  const config::Config start = config::Normalize(config::Default());
  // The hook stands in for a rival. The DNS change has read its state and is being planned when
  // the hook commits a route, so the revision the DNS change carries is out of date by the time it
  // commits.
  BuildDryRun([&](size_t call) {
    // Later calls must pass untouched. Otherwise the repeated change at the end would be overtaken
    // by another commit in the same way and could not succeed.
    if (call != 1) return;
    // The first change, made from the state the second began from, commits meanwhile.
    const store::ConfigRecord base = Record();
    ConfigEdit first = UpsertStaticRoute(config::Normalize(base.config), Route("10.1.0.0/16"));
    // The rival commits straight to the store, conditional on the revision it has just read. Going
    // through the service here would call the compiler, and with it this hook, again.
    auto committed =
        store_->ReplaceConfigIfUnchanged(ctx_, first.config, base.updated_at, "pre-apply",
                                         {"bob", "routing.static_route.upsert", first.text});
    // A failed assertion returns from the hook only, not from the test body.
    ASSERT_TRUE(committed.has_value() && committed->replaced);
  });
  StoreConfirmed(start);

  ApplyOutcome second =
      service_->devices().AddDNSHost(ctx_, "alice", {"", "nas.lan", "192.168.10.30", ""});
  ASSERT_TRUE(second.error.has_value());
  EXPECT_TRUE(base::Is(*second.error, kErrConfigChanged)) << second.error->Text();
  EXPECT_EQ(second.result.config.dns.hosts.size(), 1U);  // what it would have stored
  const store::ConfigRecord stored = Record();
  EXPECT_TRUE(stored.config.dns.hosts.empty());
  ASSERT_EQ(stored.config.routing.static_routes.size(), 1U);
  EXPECT_EQ(AuditsOf("routing.static_route.upsert").at(0).actor, "bob");
  // The plain action name is kept for changes that took effect; the failed attempt has its own
  // name with ".failed" added.
  EXPECT_TRUE(AuditsOf("dns.host.upsert").empty());
  // The refused commit is audited as a failure, after its dry run.
  EXPECT_EQ(Audits().at(0).action, "dns.host.upsert.failed");

  // Begun again, it carries the new revision and commits beside the first.
  ExpectApplied(
      service_->devices().AddDNSHost(ctx_, "alice", {"", "nas.lan", "192.168.10.30", ""}));
  // The repeated change started from the rival's state, so the route survives next to the new
  // host.
  EXPECT_EQ(Record().config.routing.static_routes.size(), 1U);
  EXPECT_EQ(Record().config.dns.hosts.size(), 1U);
}

// Begun on an empty store, a change commits only while nothing is stored.
TEST_F(SingleObjectChange, AChangeOnAnEmptyStoreLosesToAStoredConfiguration) {
  // The change begins with nothing stored, and a configuration appears while it is being planned.
  // An absent record has to count as a state that can change, or the change would overwrite the
  // new configuration with the defaults plus one route.
  BuildDryRun([&](size_t call) {
    if (call == 1) StoreConfirmed(NamedConfig("other"));
  });
  ApplyOutcome lost = service_->network().AddStaticRoute(ctx_, "alice", Route("10.99.0.0/16"));
  ASSERT_TRUE(lost.error.has_value());
  EXPECT_TRUE(base::Is(*lost.error, kErrConfigChanged));
  EXPECT_EQ(Record().config.system.hostname, "other");
  EXPECT_TRUE(Record().config.routing.static_routes.empty());

  // On an empty store it adds the object to the default configuration.
  OpenStore("empty");
  // Built again after the store is replaced, this time without a hook, so nothing is stored while
  // the change is planned.
  BuildDryRun();
  ExpectApplied(service_->network().AddStaticRoute(ctx_, "alice", Route("10.99.0.0/16")));
  config::Config want = config::Normalize(config::Default());
  want.routing.static_routes = {{.id = "route-10-99-0-0-16",
                                 .destination = "10.99.0.0/16",
                                 .gateway = "192.168.10.254",
                                 .interface = "eth1",
                                 .metric = 0}};
  // Comparing the whole configuration shows that the defaults were stored along with the route,
  // and that nothing else was added.
  EXPECT_EQ(Record().config, config::Normalize(want));
  EXPECT_EQ(Record().state, store::kConfigConfirmed);
}

// Changes racing on threads: each commits or finds the configuration changed, and every one
// that committed is in the stored configuration (none lost).
TEST_F(SingleObjectChange, ConcurrentChangesLoseNoCommittedObject) {
  BuildDryRun();
  StoreConfirmed(config::Normalize(config::Default()));
  constexpr int kChanges = 6;
  // The threads count themselves in and spin until all six have arrived, which makes their changes
  // overlap as far as possible.
  std::atomic<int> ready{0};
  // Sized before the threads start, with one slot for each. No two threads write the same element,
  // so no lock is needed, and the slots are read only after the joins.
  std::vector<std::optional<base::Error>> errors(kChanges);
  std::vector<std::thread> threads;
  for (int i = 0; i < kChanges; ++i) {
    // The index is captured by value because the loop goes on changing its own variable while the
    // threads run.
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kChanges) std::this_thread::yield();
      errors[i] =
          service_->network()
              .AddStaticRoute(ctx_, "alice", Route("10." + std::to_string(i + 1) + ".0.0/16"))
              .error;
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> committed;
  for (int i = 0; i < kChanges; ++i) {
    if (!errors[i]) {
      committed.insert("route-10-" + std::to_string(i + 1) + "-0-0-16");
    } else {
      EXPECT_TRUE(base::Is(*errors[i], kErrConfigChanged)) << errors[i]->Text();
    }
  }
  // How many commit depends on timing, but not all can lose: a change loses only because another
  // one moved the revision on.
  EXPECT_FALSE(committed.empty());
  std::set<std::string> stored;
  for (const config::StaticRoute& r : Record().config.routing.static_routes) stored.insert(r.id);
  // Equality works both ways: a missing id would be a lost commit, and an extra one a refused
  // change that was stored after all.
  EXPECT_EQ(stored, committed);
  EXPECT_EQ(AuditsOf("routing.static_route.upsert").size(), committed.size());
}

}  // namespace
}  // namespace corvane::service
