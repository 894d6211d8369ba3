/*
 * Pins down which differences between a live and a desired configuration still count once both are
 * in decision form. Each case starts from two equal normalised documents, edits one or both, and
 * compares the verdict with the expected one. The domain-list cases also compute the answer the
 * long way, from whole decision forms, because the real decision compares those lists apart from
 * the rest. The last test looks at the decision form itself: what it keeps, what it clears, and
 * that building it twice changes nothing.
 */
#include "router/service/config/decision.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"

namespace corvane::service {
namespace {

// Both sides of a comparison start from this same document, so whatever differs afterwards comes
// from the case's own edit.
config::Config Base() {
  config::Config cfg = config::Normalize(config::Default());
  cfg.system.hostname = "edge";
  return cfg;
}

// Flips the flag instead of setting it, so the section differs from the other side whatever the
// default is. Apply it to one side only: flipping both would make them equal again.
void ChangeIntrusion(config::Config& cfg) {
  cfg.security.intrusion.auto_refresh = !cfg.security.intrusion.auto_refresh;
}

// An alias as a finished resolution leaves it. `attempt` is copied into the first time before it
// is moved into the second; the other order would read a moved-from string.
config::AddressAlias ResolvedAlias(std::string attempt) {
  config::AddressAlias alias;
  alias.id = "cdn";
  alias.fqdns = {"cdn.example.net"};
  alias.resolved_values = {"192.0.2.10/32"};
  alias.resolved_ttl_seconds = 300;
  alias.resolve_status = "resolved";
  alias.last_resolved_at = attempt;
  alias.last_resolve_attempt_at = std::move(attempt);
  return alias;
}

TEST(IsIntrusionOnlyConfigChange, ExemptsOnlyAChangeOfTheIntrusionSectionAlone) {
  struct Case {
    std::string name;
    std::function<void(config::Config& live, config::Config& desired)> edit;
    bool want;
  };
  const Case cases[] = {
      {"identical configurations still need confirmation", [](auto&, auto&) {}, false},
      {"intrusion only", [](auto&, auto& d) { ChangeIntrusion(d); }, true},
      {"intrusion and the hostname",
       [](auto&, auto& d) {
         ChangeIntrusion(d);
         d.system.hostname = "other";
       },
       false},
      {"the hostname only", [](auto&, auto& d) { d.system.hostname = "other"; }, false},
      {"a disabled shield's settings with an intrusion change",
       [](auto& l, auto& d) {
         // The flag is set on both sides, because a difference in `enabled` itself would count as
         // a change and hide what the case is about.
         l.dns.shield.enabled = d.dns.shield.enabled = false;
         d.dns.shield.refresh_interval = "6h";
         d.dns.shield.block_ads = true;
         d.dns.shield.auto_refresh = true;
         ChangeIntrusion(d);
       },
       true},
      {"an enabled shield's refresh interval with an intrusion change",
       [](auto& l, auto& d) {
         // With the shield enabled nothing is cleared, so "24h" against "6h" remains a second
         // change beside the intrusion one.
         l.dns.shield.enabled = d.dns.shield.enabled = true;
         l.dns.shield.refresh_interval = "24h";
         d.dns.shield.refresh_interval = "6h";
         ChangeIntrusion(d);
       },
       false},
      {"a disabled shield's managed domains still count",
       [](auto& l, auto& d) {
         // Disabling the shield clears its settings but not its managed domains, and the list
         // comparison does not look at `enabled`.
         l.dns.shield.enabled = d.dns.shield.enabled = false;
         d.dns.shield.managed_blocked_domains = {"ads.example.com"};
         ChangeIntrusion(d);
       },
       false},
      {"disabled mDNS and NTP settings with an intrusion change",
       [](auto& l, auto& d) {
         l.dns.mdns.enabled = d.dns.mdns.enabled = false;
         l.services.ntp.enabled = d.services.ntp.enabled = false;
         d.dns.mdns.reflector = true;
         d.dns.mdns.interfaces = {"lan0"};
         d.services.ntp.upstream_servers = {"pool.example.org"};
         d.services.ntp.interfaces = {"lan0"};
         ChangeIntrusion(d);
       },
       true},
      {"enabled NTP upstreams with an intrusion change",
       [](auto& l, auto& d) {
         l.services.ntp.enabled = d.services.ntp.enabled = true;
         d.services.ntp.upstream_servers = {"pool.example.org"};
         ChangeIntrusion(d);
       },
       false},
      {"fresh resolve times of an alias and a device policy with an intrusion change",
       [](auto& l, auto& d) {
         // Times and resolved addresses both differ here, yet the decision form clears them on
         // each side, leaving only the intrusion change.
         l.firewall.aliases.addresses = {ResolvedAlias("2026-01-31T11:00:00Z")};
         d.firewall.aliases.addresses = {ResolvedAlias("2026-01-31T12:00:00Z")};
         d.firewall.aliases.addresses[0].resolved_values = {"192.0.2.11/32"};
         config::DNSDevicePolicy policy;
         policy.id = "kids";
         policy.enabled = true;
         policy.device_id = "tablet";
         // The live side takes its copy before the resolution fields are filled in, so the two
         // policies differ in those fields alone.
         l.dns.device_policies = {policy};
         policy.resolved_ips = {"192.0.2.20/32"};
         policy.resolve_status = "resolved";
         policy.last_resolve_attempt_at = "2026-01-31T12:00:00Z";
         d.dns.device_policies = {policy};
         ChangeIntrusion(d);
       },
       true},
      {"an alias's own names still count",
       [](auto& l, auto& d) {
         l.firewall.aliases.addresses = {ResolvedAlias("2026-01-31T12:00:00Z")};
         d.firewall.aliases.addresses = l.firewall.aliases.addresses;
         d.firewall.aliases.addresses[0].fqdns = {"other.example.net"};
         ChangeIntrusion(d);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config live = Base();
    config::Config desired = Base();
    c.edit(live, desired);
    // The decision reads the domain lists in place from its arguments, so these copies show that
    // neither document is altered.
    const config::Config live_before = live;
    const config::Config desired_before = desired;
    EXPECT_EQ(IsIntrusionOnlyConfigChange(live, desired), c.want);
    EXPECT_EQ(live, live_before);
    EXPECT_EQ(desired, desired_before);
  }
}

// The decision reads the DNS domain lists in place; its answer must be the one the whole
// decision forms give.
TEST(IsIntrusionOnlyConfigChange, ComparesTheDomainListsInTheirNormalForm) {
  using Lists = std::vector<std::string>;
  struct Case {
    std::string name;
    Lists live;
    Lists desired;
    bool want;
  };
  // Entries are compared by position after the sizes, which is why reordering counts. " . "
  // against an empty list fails on size, 1 to 0, while " . " against "." passes because both
  // normalise to an empty name. The \xFF and \xFE names stay different when normalised but are
  // written with the same replacement escape, so they encode alike.
  const Case cases[] = {
      {"the same names",
       {"ads.example.com", "t.example.org"},
       {"ads.example.com", "t.example.org"},
       true},
      {"names that differ only before normalisation",
       {"Ads.Example.COM", " .t.example.org. "},
       {"ads.example.com", "t.example.org"},
       true},
      {"non-ASCII letter case", {"\xC3\x84rger.example"}, {"\xC3\xA4rger.example"}, true},
      {"other invalid bytes, written as one replacement", {"\xFF.example"}, {"\xFE.example"}, true},
      {"a different name", {"ads.example.com"}, {"ads.example.net"}, false},
      {"the same names in another order",
       {"a.example", "b.example"},
       {"b.example", "a.example"},
       false},
      {"one name more", {"a.example"}, {"a.example", "b.example"}, false},
      {"an entry that normalises to nothing against none", {" . "}, {}, false},
      {"two entries that normalise to nothing", {" . "}, {"."}, true},
  };
  // Every case runs against each of the three lists, so a list left out of the comparison would
  // fail the cases that expect false.
  const std::function<void(config::Config&, const Lists&)> lists[] = {
      [](config::Config& c, const Lists& l) { c.dns.security.blocked_domains = l; },
      [](config::Config& c, const Lists& l) { c.dns.security.allowed_domains = l; },
      [](config::Config& c, const Lists& l) { c.dns.shield.managed_blocked_domains = l; },
  };
  for (const auto& list : lists) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      config::Config live = Base();
      config::Config desired = Base();
      list(live, c.live);
      list(desired, c.desired);
      ChangeIntrusion(desired);
      config::Config live_form = CanonicalLiveApplyDecisionConfig(live);
      // With the desired intrusion section laid over the live form, only the list under test can
      // still differ.
      live_form.security.intrusion = desired.security.intrusion;
      // Checks the expectation against the whole forms first; if they disagree the test stops,
      // since `want` would then be no measure for the in-place comparison.
      ASSERT_EQ(CanonicalConfigEqual(live_form, CanonicalLiveApplyDecisionConfig(desired)), c.want)
          << "the whole decision forms";
      EXPECT_EQ(IsIntrusionOnlyConfigChange(live, desired), c.want);
    }
  }
}

TEST(CanonicalLiveApplyDecisionConfig, KeepsWhatEnabledFeaturesAndTheOperatorSet) {
  config::Config cfg = Base();
  cfg.dns.shield.enabled = true;
  cfg.dns.shield.refresh_interval = "6h";
  cfg.services.ntp.enabled = true;
  cfg.services.ntp.upstream_servers = {"pool.example.org"};
  cfg.firewall.aliases.addresses = {ResolvedAlias("2026-01-31T12:00:00Z")};
  const config::Config form = CanonicalLiveApplyDecisionConfig(cfg);
  EXPECT_EQ(form.dns.shield.refresh_interval, "6h");
  EXPECT_EQ(form.services.ntp.upstream_servers, cfg.services.ntp.upstream_servers);
  // Must stop the test on failure, as the next line indexes the first element.
  ASSERT_EQ(form.firewall.aliases.addresses.size(), 1U);
  const config::AddressAlias& alias = form.firewall.aliases.addresses[0];
  EXPECT_EQ(alias.fqdns, cfg.firewall.aliases.addresses[0].fqdns);
  EXPECT_TRUE(alias.resolved_values.empty());
  EXPECT_EQ(alias.resolved_ttl_seconds, 0);
  EXPECT_TRUE(alias.resolve_status.empty());
  EXPECT_TRUE(alias.last_resolve_attempt_at.empty());
  EXPECT_TRUE(CanonicalConfigEqual(form, CanonicalLiveApplyDecisionConfig(form)))
      << "the decision form is stable";
  // The cleared resolution fields are part of the encoding, so the form must differ from the
  // document it came from.
  EXPECT_FALSE(CanonicalConfigEqual(form, cfg));
}

}  // namespace
}  // namespace corvane::service
