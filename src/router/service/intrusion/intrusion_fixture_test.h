// What the intrusion tests share: a configuration with a LAN 192.168.10.0/24 (router .1),
// a static WAN 198.51.100.0/24 (router .2, gateway .1), an enabled WireGuard interface
// 10.8.0.1/24 and a disabled one 10.9.0.1/24, intrusion detection on with the three
// built-in rule sources enabled and one custom rule with SID 77; scan alerts; a scripted
// route reader; and the peer that reaches the protection loop's steps.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "ids/intrusion/records.h"
#include "network/routes/routes.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/intrusion/protection_state.h"
#include "router/service/service.h"

namespace corvane::service {

// Opens the private steps of the protection loop to tests, so that one pass, a restore or an audit
// can be run on its own. It works because `Intrusion` names this class as a friend, so its name
// and namespace must match that declaration. It keeps no loop state: the caller owns the
// `IntrusionProtectionState` and hands it to each pass.
class IntrusionProtectionTestPeer {
 public:
  explicit IntrusionProtectionTestPeer(Service& service) : s_(service) {}

  // Changes `state` in place, and a failed pass may already have changed it, so a test that goes
  // on after an error continues from that partial state.
  [[nodiscard]] std::expected<IntrusionProtectionPass, base::Error> Pass(
      const base::Context& ctx, IntrusionProtectionState& state) {
    return s_.intrusion().EnforceIntrusionProtection(ctx, state);
  }
  // The rebuilt state comes back in the result and must be handed to the next `Pass` for the
  // restored blocks to be known there.
  [[nodiscard]] IntrusionProtectionRestore Restore(const base::Context& ctx,
                                                   const base::Logger& logger) {
    return s_.intrusion().RestoreIntrusionProtectionState(ctx, logger);
  }
  void Audit(const base::Context& ctx, std::string_view actor, const base::Logger& logger,
             const IntrusionProtectionPass& pass) {
    s_.intrusion().AuditIntrusionProtectionPass(ctx, actor, logger, pass);
  }
  // Blocks until `ctx` ends; `interval` lets a test replace the scheduler's 5 s wait with a short
  // one.
  void Run(const base::Context& ctx, std::string_view actor, const base::Logger& logger,
           std::chrono::nanoseconds interval) {
    s_.intrusion().RunIntrusionProtectionLoop(ctx, actor, logger, interval);
  }

 private:
  // Not owned: the service must outlive the peer.
  Service& s_;
};

class FakeRouteReader final : public routes::Reader {
 public:
  [[nodiscard]] std::expected<std::vector<routes::Route>, base::Error> List(
      const base::Context& /*ctx*/) override {
    // A set `error` wins over any routes and stays in force for later calls until the test resets
    // it.
    if (error) return std::unexpected(*error);
    return routes;
  }
  // Adds a default route; without `source` it yields a gateway but no preferred source address.
  void AddGateway(std::string gateway, std::string source = {}) {
    routes.push_back(routes::Route{.destination = "0.0.0.0/0",
                                   .gateway = std::move(gateway),
                                   .interface = "eth0",
                                   .metric = 0,
                                   .weight = 0,
                                   .scope = {},
                                   .source = std::move(source),
                                   .table = "main",
                                   .protocol = {}});
  }
  std::vector<routes::Route> routes;
  std::optional<base::Error> error;
};

// Builds on the defaults and normalizes midway: the rule sources can be enabled only once they are
// filled in, and the custom rule is added afterwards, so its text stays exactly as written here.
inline config::Config IntrusionTestConfig() {
  config::Config cfg = config::Default();
  for (config::NetworkConfig& network : cfg.networks) {
    if (network.interface.role != "wan") continue;
    network.interface.mode = "static";
    network.interface.address = "198.51.100.2/24";
    network.interface.gateway = "198.51.100.1";
    network.cidr = "198.51.100.0/24";
  }
  config::WireGuardInterface wg0;
  wg0.id = "wg0";
  wg0.name = "wg0";
  wg0.enabled = true;
  wg0.mode = "remote_access";
  wg0.private_key = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
  wg0.listen_port = 51820;
  wg0.addresses = {"10.8.0.1/24"};
  // The copy shares the key and mode of `wg0`; id, name, port and address are then changed so the
  // two do not collide.
  config::WireGuardInterface wg1 = wg0;
  wg1.id = "wg1";
  wg1.name = "wg1";
  wg1.enabled = false;
  wg1.listen_port = 51821;
  wg1.addresses = {"10.9.0.1/24"};
  cfg.vpn.wireguard.interfaces = {wg0, wg1};
  config::IntrusionConfig& ids = cfg.security.intrusion;
  ids.enabled = true;
  ids.response_policy.mode = "block";
  // Lower numbers are more severe: an alert of severity 2 is still blocked, one of severity 3 is
  // not.
  ids.response_policy.minimum_severity = 2;
  // `ids` stays valid across this assignment because it refers to a member of `cfg` itself, which
  // is assigned to and not replaced.
  cfg = config::Normalize(std::move(cfg));  // completes the built-in sources
  for (config::IntrusionRuleSource& source : cfg.security.intrusion.rule_sources) {
    source.enabled = true;
  }
  config::IntrusionCustomRule custom;
  custom.id = "local-admin";
  custom.enabled = true;
  custom.rule = R"(alert tcp any any -> $HOME_NET 22 (msg:"LOCAL admin probe"; SID: 77; rev:1;))";
  ids.custom_rules = {custom};
  return cfg;
}

// An ET Open scan of the router's WAN address from `src` at `at`, severity 2.
inline intrusion::Alert ScanAlert(std::string id, std::string src, base::Time at) {
  intrusion::Alert a;
  a.id = std::move(id);
  a.timestamp = at;
  a.signature_id = 2010935;
  a.signature = "ET SCAN Suspicious inbound to MSSQL port 1433";
  a.category = "Attempted Information Leak";
  a.severity = 2;
  a.proto = "TCP";
  a.src_ip = std::move(src);
  a.src_port = 40000;
  a.dest_ip = "198.51.100.2";
  a.dest_port = 1433;
  return a;
}

}  // namespace corvane::service
