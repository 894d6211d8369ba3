/*
 * Checks what the service holds right after construction, both from an empty runtime and from one
 * with given fakes. The tests build a service through NewWithRuntime over the fixture's store,
 * then look at the core's dependencies or at an area such as the lifecycle or the accounts.
 * Defaults are recognised by casting to their concrete type, and given objects by their address.
 * Small readers with and without the optional interfaces steer the casts that derive rule and
 * counter readers. The service keeps plain pointers, so the fakes are declared before it and are
 * destroyed after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "access/inventory/inventory.h"
#include "base/error.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "dhcpdns/dyndns/engine.h"
#include "dhcpdns/leases/leases.h"
#include "integrity/run.h"
#include "ids/suricata/alerts.h"
#include "ids/suricata/nsm.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "router/apply/executor.h"
#include "router/service/accounts/accounts.h"
#include "router/service/core/core.h"
#include "router/service/core/empty_readers.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/dns/resolver.h"
#include "router/service/lifecycle/lifecycle.h"
#include "testing/fake_health_checkers.h"
#include "testing/fake_service_readers.h"

namespace corvane::service {
namespace {

using std::chrono::seconds;

// An interface reader that offers no counters.
class ListOnlyInterfaces final : public interfaces::Reader {
 public:
  std::expected<std::vector<interfaces::Interface>, base::Error> List(
      const base::Context& /*ctx*/) override {
    return std::vector<interfaces::Interface>{};
  }
  std::expected<std::pair<interfaces::Interface, bool>, base::Error> Get(
      const base::Context& /*ctx*/, std::string_view /*name*/) override {
    // The false in the pair goes with an empty interface, while the call itself succeeds with no
    // error.
    return std::pair{interfaces::Interface{}, false};
  }
};

// Does not derive from RuleReader, so the construction's cast from routes to rules gives null and
// the fallback is used.
class RoutesOnly final : public routes::Reader {
 public:
  std::expected<std::vector<routes::Route>, base::Error> List(
      const base::Context& /*ctx*/) override {
    return std::vector<routes::Route>{};
  }
};

// Implements both interfaces in one object, which lets the cast from routes::Reader to RuleReader
// succeed.
class RoutesAndRules final : public routes::Reader, public routes::RuleReader {
 public:
  std::expected<std::vector<routes::Route>, base::Error> List(
      const base::Context& /*ctx*/) override {
    return std::vector<routes::Route>{};
  }
  std::expected<std::vector<routes::Rule>, base::Error> ListRules(
      const base::Context& /*ctx*/) override {
    // Returns one rule, unlike the empty reader, which returns none.
    return std::vector<routes::Rule>{routes::Rule{}};
  }
};

class ServiceConstruction : public ServiceTest {};

// With nothing given, each field either gets its default or stays null. The ASSERT lines guard
// pointers that are used afterwards, so a missing default ends the test instead of crashing it.
TEST_F(ServiceConstruction, EmptyRuntimeGivesUsableDryRunService) {
  auto service = NewWithRuntime(*store_, ServiceRuntime{});
  const ServiceDependencies& deps = service->core().Dependencies();

  ASSERT_NE(deps.executor, nullptr);
  EXPECT_EQ(deps.executor->Mode(), apply::kModeDryRun);
  // No timeout was set, so the 120 s default applies.
  EXPECT_EQ(service->lifecycle().LiveApplyConfirmTimeout(), seconds(120));

  // The host readers' defaults, each over the one before where the table says so.
  ASSERT_NE(deps.interfaces, nullptr);
  EXPECT_NE(dynamic_cast<interfaces::OSReader*>(deps.interfaces), nullptr);
  // The expected pointer comes from the same cast the construction makes: counters are a second
  // side of the interface reader, not an object of their own.
  EXPECT_EQ(deps.interface_counters, dynamic_cast<interfaces::CounterReader*>(deps.interfaces));
  // The variable may share its name with the namespace, because lookup of a name before `::`
  // ignores variables.
  auto* inventory = dynamic_cast<inventory::OSReader*>(deps.access_inventory);
  ASSERT_NE(inventory, nullptr);
  EXPECT_EQ(inventory->sysfs_root, "/sys/class/net");
  auto* routes_reader = dynamic_cast<routes::OSReader*>(deps.routes);
  ASSERT_NE(routes_reader, nullptr);
  EXPECT_EQ(routes_reader->proc_route_path, "/proc/net/route");
  // The default routes reader is asked for rules before the empty rule reader is considered.
  EXPECT_EQ(deps.policy_rules, dynamic_cast<routes::RuleReader*>(deps.routes));
  EXPECT_NE(deps.conntrack, nullptr);
  EXPECT_NE(dynamic_cast<SystemDNSHostResolver*>(deps.host_resolver), nullptr);
  EXPECT_NE(deps.diagnostics_runner, nullptr);
  auto* dyndns_engine = dynamic_cast<dyndns::Engine*>(deps.dynamic_dns_updater);
  ASSERT_NE(dyndns_engine, nullptr);
  // Holds only because the interface reader is defaulted before the engine is built from it.
  EXPECT_EQ(dyndns_engine->interfaces(), deps.interfaces);
  EXPECT_NE(dynamic_cast<integrity::Engine*>(deps.network_integrity_runner), nullptr);

  // Readers with nothing to read list nothing.
  ASSERT_NE(deps.dhcp_leases, nullptr);
  auto leases = deps.dhcp_leases->List(ctx_);
  ASSERT_TRUE(leases.has_value()) << leases.error().Text();
  EXPECT_TRUE(leases->empty());
  auto neighbors = service->core().ListNeighbors(ctx_);
  ASSERT_TRUE(neighbors.has_value());
  EXPECT_TRUE(neighbors->empty());

  // The log readers read their own default files.
  auto* queries = dynamic_cast<dnsmasq::FileQueryLogReader*>(deps.dns_query_logs);
  ASSERT_NE(queries, nullptr);
  EXPECT_EQ(queries->Path(), "/var/log/vantel-router/dnsmasq/vantel-dnsmasq.log");
  auto* alerts = dynamic_cast<suricata::FileAlertReader*>(deps.intrusion_alerts);
  ASSERT_NE(alerts, nullptr);
  EXPECT_EQ(alerts->path(), "");
  auto* nsm = dynamic_cast<suricata::FileNSMReader*>(deps.intrusion_nsm);
  ASSERT_NE(nsm, nullptr);
  EXPECT_EQ(nsm->path(), "");

  // What only the daemon supplies, or has no implementation yet, stays unset.
  EXPECT_EQ(deps.firewall_counters, nullptr);
  EXPECT_EQ(deps.firewall_logs, nullptr);
  EXPECT_EQ(deps.dnsmasq_processes, nullptr);
  EXPECT_EQ(deps.unbound_processes, nullptr);
  EXPECT_EQ(deps.ntp_processes, nullptr);
  EXPECT_EQ(deps.nat64_processes, nullptr);
  EXPECT_EQ(deps.ipv6_pd_processes, nullptr);
  EXPECT_EQ(deps.wire_guard_status, nullptr);
  EXPECT_EQ(deps.intrusion_processes, nullptr);
  EXPECT_EQ(deps.intrusion_rule_sources, nullptr);
  EXPECT_EQ(deps.protection_enforcer, nullptr);

  // The terminal is off unless the runtime enables it, and the untouched default policy counts as
  // valid.
  EXPECT_FALSE(service->accounts().HostTerminal().Enabled());
  EXPECT_FALSE(service->accounts().HostTerminal().PolicyError().has_value());
}

// Covers the last step for policy rules: none given, and a routes reader that cannot supply them.
TEST_F(ServiceConstruction, EmptyRuleReaderListsNothing) {
  RoutesOnly routes;
  ServiceRuntime runtime;
  runtime.routes = &routes;
  // The runtime is passed by value, so the service fills in a copy and the test's own `runtime`
  // keeps its unset fields.
  auto service = NewWithRuntime(*store_, runtime);
  auto* empty = dynamic_cast<EmptyPolicyRuleReader*>(service->core().Dependencies().policy_rules);
  ASSERT_NE(empty, nullptr) << "a routes reader without rules leaves the empty rule reader";
  auto rules = empty->ListRules(ctx_);
  ASSERT_TRUE(rules.has_value());
  EXPECT_TRUE(rules->empty());
}

// Given objects are kept by identity, and the defaults derived from them use the given object, not
// a default reader.
TEST_F(ServiceConstruction, GivenDependenciesAreKeptAndDefaultsBuildOnThem) {
  ListOnlyInterfaces interfaces;
  RoutesAndRules routes;
  // Linux mode sets this executor apart from the dry-run default, though the check below goes by
  // address.
  testing::FakeExecutor executor(apply::kModeLinux);
  ServiceRuntime runtime;
  runtime.interfaces = &interfaces;
  runtime.routes = &routes;
  runtime.executor = &executor;
  auto service = NewWithRuntime(*store_, runtime);
  const ServiceDependencies& deps = service->core().Dependencies();

  EXPECT_EQ(deps.interfaces, &interfaces);
  EXPECT_EQ(deps.interface_counters, nullptr) << "a reader without counters gives none";
  EXPECT_NE(dynamic_cast<inventory::OSReader*>(deps.access_inventory), nullptr);
  EXPECT_EQ(deps.routes, &routes);
  // Compares against the RuleReader base of `routes`. With two base classes, that base can lie at
  // a different address from the routes::Reader base of the same object.
  EXPECT_EQ(deps.policy_rules, static_cast<routes::RuleReader*>(&routes));
  EXPECT_EQ(deps.executor, &executor);
  auto* dyndns_engine = dynamic_cast<dyndns::Engine*>(deps.dynamic_dns_updater);
  ASSERT_NE(dyndns_engine, nullptr);
  // The engine itself is a default, yet it is built over the given interface reader.
  EXPECT_EQ(dyndns_engine->interfaces(), &interfaces);
}

// Mixes both kinds of field: the query log, the alerts, the NSM reader and the dynamic DNS updater
// have defaults that must not replace the fakes, while the process checkers and the WireGuard
// status have none and are simply passed through.
TEST_F(ServiceConstruction, GivenReadersAreKeptWhetherOrNotTheyHaveDefaults) {
  testing::FakeProcessChecker dnsmasq, unbound, ntp, nat64;
  testing::FakeRuntimeChecker ipv6pd;
  testing::FakeIntrusionProcessChecker intrusion;
  testing::FakeQueryLogReader queries;
  testing::FakeWireGuardStatus wireguard;
  testing::FakeIntrusionReaders events;
  testing::FakeDynamicDNSUpdater dyndns;
  ServiceRuntime runtime;
  runtime.dnsmasq_processes = &dnsmasq;
  runtime.unbound_processes = &unbound;
  runtime.ntp_processes = &ntp;
  runtime.nat64_processes = &nat64;
  runtime.ipv6_pd_processes = &ipv6pd;
  runtime.intrusion_processes = &intrusion;
  runtime.dns_query_logs = &queries;
  runtime.wire_guard_status = &wireguard;
  // One fake fills two fields, since it implements both the alert and the NSM interface. The casts
  // in the checks below pick the matching base for each.
  runtime.intrusion_alerts = &events;
  runtime.intrusion_nsm = &events;
  runtime.dynamic_dns_updater = &dyndns;
  auto service = NewWithRuntime(*store_, runtime);
  const ServiceDependencies& deps = service->core().Dependencies();
  EXPECT_EQ(deps.dnsmasq_processes, &dnsmasq);
  EXPECT_EQ(deps.unbound_processes, &unbound);
  EXPECT_EQ(deps.ntp_processes, &ntp);
  EXPECT_EQ(deps.nat64_processes, &nat64);
  EXPECT_EQ(deps.ipv6_pd_processes, &ipv6pd);
  EXPECT_EQ(deps.intrusion_processes, &intrusion);
  EXPECT_EQ(deps.dns_query_logs, &queries);
  EXPECT_EQ(deps.wire_guard_status, &wireguard);
  EXPECT_EQ(deps.intrusion_alerts, static_cast<intrusion::AlertReader*>(&events));
  EXPECT_EQ(deps.intrusion_nsm, static_cast<intrusion::NSMReader*>(&events));
  EXPECT_EQ(deps.dynamic_dns_updater, &dyndns);
  // Building the service must not run health checks; the fake's call counter would show it.
  EXPECT_EQ(dnsmasq.calls, 0) << "construction asks no checker";
}

// Both sources of rules are present here. The given reader wins because the cast from the routes
// reader is tried only while the field is null.
TEST_F(ServiceConstruction, GivenPolicyReaderIsNotReplacedByTheRoutesReader) {
  RoutesAndRules routes;
  EmptyPolicyRuleReader rules;
  ServiceRuntime runtime;
  runtime.routes = &routes;
  runtime.policy_rules = &rules;
  auto service = NewWithRuntime(*store_, runtime);
  EXPECT_EQ(service->core().Dependencies().policy_rules, &rules);
}

// Zero and negative windows count as unset: -5 s and 0 s both become 120 s, while 30 s is kept as
// given.
TEST_F(ServiceConstruction, ConfirmationWindowDefaultsOnlyWhenNotPositive) {
  struct Case {
    std::chrono::nanoseconds given;
    std::chrono::nanoseconds want;
  };
  for (const Case& c : {Case{seconds(-5), seconds(120)}, Case{seconds(0), seconds(120)},
                        Case{seconds(30), seconds(30)}}) {
    // Names the failing case by its count in nanoseconds, so the 30 s case shows as 30000000000.
    SCOPED_TRACE(c.given.count());
    ServiceRuntime runtime;
    runtime.live_apply_confirm_timeout = c.given;
    // The temporary service lives until the end of the full expression, so the timeout is read and
    // compared before it is destroyed.
    EXPECT_EQ(NewWithRuntime(*store_, runtime)->lifecycle().LiveApplyConfirmTimeout(), c.want);
  }
}

// A bad policy does not make construction fail. The terminal still reports itself enabled, and the
// error shows up in PolicyError and again when a session is started.
TEST_F(ServiceConstruction, InvalidTerminalPolicyIsKeptByTheManager) {
  ServiceRuntime runtime;
  runtime.host_terminal_enabled = true;
  // A negative idle timeout is what makes this policy invalid; the other policy fields keep their
  // defaults.
  runtime.host_terminal_policy.idle_timeout = seconds(-1);
  auto service = NewWithRuntime(*store_, runtime);
  EXPECT_TRUE(service->accounts().HostTerminal().Enabled());
  ASSERT_TRUE(service->accounts().HostTerminal().PolicyError().has_value());
  auto started = service->accounts().HostTerminal().Start(ctx_, terminal::StartRequest{});
  ASSERT_FALSE(started.has_value());
  // Only the prefix is fixed by this check. The detail after it may change freely, and the full
  // text is printed on failure.
  EXPECT_TRUE(started.error().Text().starts_with("invalid host terminal policy: "))
      << started.error().Text();
}

}  // namespace
}  // namespace corvane::service
