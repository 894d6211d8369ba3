// Recording fakes of the plan executor's appliers. Every call is kept as one text, such as
// "EnsureVLAN(eth1, eth1.20, 20)" (artifacts as their compact JSON), in one CallLog shared
// by all fakes of a test, so that the order across appliers shows. Calls can be made to
// fail by their text. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "dhcpdns/dnsmasq/render.h"
#include "dhcpdns/ipv6pd/artifact.h"
#include "ids/intrusion/applier.h"
#include "network/nat64/applier.h"
#include "network/sqm/applier.h"
#include "network/vrrp/applier.h"
#include "observability/flowexport/applier.h"
#include "router/apply/appliers.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "vpn/wireguard/config_set.h"

namespace corvane::testing {

// Turns each applier call into one text and appends it to a CallLog that the fakes reach through a
// pointer, so a single vector shows the calls of several appliers in the order made. An override
// hands its arguments to CallText, which formats them through the CallArg overloads, and passes
// the text to Record, whose status goes back to the caller. Scripted failures are looked up by
// that same text, so a test must spell it exactly as the fake builds it. The fakes hold no state
// but the log pointer, so the log has to outlive them.
class CallLog {
 public:
  // Records `call` and gives the failure scripted for it, if any. Runs the hook first.
  base::Status Record(std::string call) {
    // The hook sees the call before it is stored, so Calls() read from inside the hook does not
    // hold it yet. Cancelling a context there changes nothing here: the call is still recorded,
    // and its status still comes from the scripted failures alone.
    if (on_call) on_call(call);
    // Copied, not moved, because the lookup below still needs the text. A call that is about to
    // fail is recorded like one that succeeds.
    calls_.push_back(call);
    auto it = failures_.find(call);
    if (it == failures_.end()) return {};
    // The error is copied out and its entry stays, so the same call fails again each time it is
    // repeated.
    return std::unexpected(it->second);
  }
  // Every later call whose text is exactly `call` fails with `err`.
  void FailOn(std::string call, base::Error err) {
    // A second FailOn for the same text replaces the first error; a plain insert would keep the
    // old one.
    failures_.insert_or_assign(std::move(call), std::move(err));
  }
  // A reference to the live vector: a later Record may reallocate it and Clear empties it, so copy
  // it before comparing two moments of a test.
  [[nodiscard]] const std::vector<std::string>& Calls() const { return calls_; }
  // Drops the recorded calls only; scripted failures and the hook stay in force for the next phase
  // of a test.
  void Clear() { calls_.clear(); }

  // May stay empty, which Record checks, as calling an empty std::function throws. The view points
  // at Record's own parameter and ends with that call, so a hook that keeps the text must copy it.
  std::function<void(std::string_view)> on_call;  // e.g. to cancel a context mid-step

 private:
  std::vector<std::string> calls_;
  // Keyed by the whole text, arguments included: a failure for "EnsureMTU(eth1, 1500)" leaves
  // "EnsureMTU(eth1, 1400)" alone.
  std::map<std::string, base::Error, std::less<>> failures_;
};

namespace detail {

inline std::string CallArg(std::string_view v) { return std::string(v); }
// Without this exact match a std::string would go to the record template below, which beats the
// conversion to string_view, and be encoded as JSON.
inline std::string CallArg(const std::string& v) { return v; }
// Needed for literals: a char pointer converts to bool by a standard conversion, which wins over
// the one to string_view, so the text would read "true".
inline std::string CallArg(const char* v) { return v; }
inline std::string CallArg(bool v) { return v ? "true" : "false"; }
inline std::string CallArg(int64_t v) { return std::to_string(v); }
// Elements are joined by one blank and not quoted: {"eth1", "eth2"} gives "[eth1 eth2]" and an
// empty list "[]". Order counts, so the same names in another order are another text.
inline std::string CallArg(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i == 0 ? "" : " ") + v[i];
  return out + "]";
}
// Taken for class types that no overload above matches exactly. The constraint keeps out plain
// integers, which would otherwise match T exactly and reach json::Encode.
template <typename T>
requires(std::is_class_v<T>) std::string CallArg(const T& record) { return json::Encode(record); }

// A new CallArg overload for a built-in or std type must stand above this template: when it is
// instantiated, argument-dependent lookup searches the namespaces of the argument types, not
// detail.
template <typename... Args>
std::string CallText(std::string_view op, const Args&... args) {
  std::string out(op);
  out += "(";
  // The comma fold runs left to right, and `first` turns false after the first argument, so
  // separators stand only between arguments: "eth1" and 1500 give "(eth1, 1500)", no arguments
  // give "()". An empty string keeps its place, as in "(eth1, )".
  bool first = true;
  ((out += (first ? "" : ", ") + CallArg(args), first = false), ...);
  return out + ")";
}

}  // namespace detail

// The interface applier without the two optional capabilities.
class FakeInterfaceApplier : public apply::InterfaceApplier {
 public:
  explicit FakeInterfaceApplier(CallLog& log) : log_(&log) {}
  base::Status ClearInterfaceVRF(const base::Context&, std::string_view i) override {
    return Rec("ClearInterfaceVRF", i);
  }
  base::Status DeleteInterface(const base::Context&, std::string_view i) override {
    return Rec("DeleteInterface", i);
  }
  base::Status EnsureAddress(const base::Context&, std::string_view i,
                             std::string_view a) override {
    return Rec("EnsureAddress", i, a);
  }
  base::Status EnsureBond(const base::Context&, const apply::BondOptions& o) override {
    return Rec("EnsureBond", o.interface, o.members, o.mode, o.mii_monitor_ms);
  }
  base::Status EnsureBridge(const base::Context&, const apply::BridgeOptions& o) override {
    // The VLANs are rendered by hand into one string, which CallArg passes on unchanged. Entries
    // follow each other with no separator, as in "[vlan(10, ...)vlan(20, ...)]"; no VLANs give
    // "[]". The closing bracket is added in the Rec call.
    std::string vlans = "[";
    for (const apply::BridgeVLANOptions& v : o.vlans) {
      vlans += detail::CallText("vlan", v.id, v.tagged, v.untagged, v.pvid);
    }
    return Rec("EnsureBridge", o.interface, o.members, o.stp, o.vlan_filtering, vlans + "]");
  }
  base::Status EnsureDHCPClient(const base::Context&, std::string_view i) override {
    return Rec("EnsureDHCPClient", i);
  }
  base::Status EnsureMTU(const base::Context&, std::string_view i, int64_t mtu) override {
    return Rec("EnsureMTU", i, mtu);
  }
  base::Status EnsurePPPoEClient(const base::Context&, const apply::PPPoEOptions& o) override {
    // Nine values in this order, user name and password included; an expected or failing text has
    // to spell each of them.
    return Rec("EnsurePPPoEClient", o.interface, o.parent, o.vrf, o.username, o.password,
               o.service_name, o.ac_name, o.mtu, o.default_route);
  }
  base::Status EnsureVLAN(const base::Context&, std::string_view parent, std::string_view i,
                          int64_t id) override {
    return Rec("EnsureVLAN", parent, i, id);
  }
  base::Status EnsureVRF(const base::Context&, const apply::VRFOptions& o) override {
    return Rec("EnsureVRF", o.interface, o.table);
  }
  base::Status RemoveAddress(const base::Context&, std::string_view i,
                             std::string_view a) override {
    return Rec("RemoveAddress", i, a);
  }
  base::Status SetInterfaceVRF(const base::Context&, std::string_view i,
                               std::string_view vrf) override {
    return Rec("SetInterfaceVRF", i, vrf);
  }
  base::Status SetLinkUp(const base::Context&, std::string_view i) override {
    return Rec("SetLinkUp", i);
  }
  base::Status StopDHCPClient(const base::Context&, std::string_view i) override {
    return Rec("StopDHCPClient", i);
  }
  base::Status StopPPPoEClient(const base::Context&, std::string_view i) override {
    return Rec("StopPPPoEClient", i);
  }

 protected:
  // Protected so that the capable fake below records through the same pointer.
  template <typename... Args>
  base::Status Rec(std::string_view op, const Args&... args) {
    return log_->Record(detail::CallText(op, args...));
  }

 private:
  CallLog* log_;
};

// The interface applier with NetworkManager hand-off and plan preflight, as the Linux
// adapter offers them. The preflight records "PreflightPlan(<number of devices the plan
// creates or acts on>)".
class FakeCapableInterfaceApplier final : public FakeInterfaceApplier,
                                          public apply::NetworkManagerApplier,
                                          public apply::PlanPreflighter {
 public:
  using FakeInterfaceApplier::FakeInterfaceApplier;
  base::Status ReconcileNetworkManager(const base::Context&,
                                       const apply::NetworkManagerOptions& o) override {
    return Rec("ReconcileNetworkManager", o.interface, o.role, o.mode, o.managed);
  }
  base::Status PreflightPlan(const base::Context&, const apply::PlanLinks& links) override {
    // The sizes are simply added, so a device listed both in `vlans` and in `targets` counts
    // twice: one VLAN and two targets give 3.
    const size_t devices = links.vrfs.size() + links.bonds.size() + links.bridges.size() +
                           links.vlans.size() + links.pppoe.size() + links.targets.size();
    // The cast is required: size_t converts equally well to bool and to int64_t, so CallArg would
    // be ambiguous.
    return Rec("PreflightPlan", static_cast<int64_t>(devices));
  }
};

// The dnsmasq applier of the default instance only.
class FakeDNSMasqApplier : public apply::DNSMasqApplier {
 public:
  explicit FakeDNSMasqApplier(CallLog& log) : log_(&log) {}
  base::Status ApplyDNSMasq(const base::Context&, bool enabled, std::string_view config) override {
    return log_->Record(detail::CallText("ApplyDNSMasq", enabled, config));
  }

 protected:
  CallLog* log_;
};

// Both dnsmasq operations, as the dnsmasq manager offers them.
class FakeDNSMasqSetApplier final : public FakeDNSMasqApplier, public apply::DNSMasqSetApplier {
 public:
  using FakeDNSMasqApplier::FakeDNSMasqApplier;
  base::Status ApplyDNSMasqSet(const base::Context&, const dnsmasq::Artifact& a) override {
    // The artifact is written as JSON, so a text for FailOn is best built with detail::CallText
    // from an equal artifact.
    return log_->Record(detail::CallText("ApplyDNSMasqSet", a));
  }
};

// Every other applier.
class FakeServiceAppliers final : public apply::RouteApplier,
                                  public apply::SysctlApplier,
                                  public apply::FirewallApplier,
                                  public apply::UnboundApplier,
                                  public apply::MDNSApplier,
                                  public apply::NTPApplier,
                                  public apply::IPv6PDApplier,
                                  public apply::WireGuardApplier,
                                  public nat64::Applier,
                                  public sqm::Applier,
                                  public vrrp::Applier,
                                  public flowexport::Applier,
                                  public intrusion::Applier {
 public:
  explicit FakeServiceAppliers(CallLog& log) : log_(&log) {}

  base::Status EnsureDefaultRoute(const base::Context&, std::string_view i,
                                  std::string_view gw) override {
    return Rec("EnsureDefaultRoute", i, gw);
  }
  base::Status EnsureDefaultRouteWithMetric(const base::Context&, std::string_view i,
                                            std::string_view gw, int64_t metric) override {
    return Rec("EnsureDefaultRouteWithMetric", i, gw, metric);
  }
  base::Status EnsurePolicyRoute(const base::Context&, std::string_view src, std::string_view dst,
                                 std::string_view i, std::string_view gw, int64_t table,
                                 int64_t priority) override {
    return Rec("EnsurePolicyRoute", src, dst, i, gw, table, priority);
  }
  base::Status EnsureStaticRoute(const base::Context&, std::string_view dst, std::string_view i,
                                 std::string_view gw, int64_t metric) override {
    return Rec("EnsureStaticRoute", dst, i, gw, metric);
  }
  base::Status EnsureWeightedDefaultRoute(
      const base::Context&, int64_t metric,
      const std::vector<apply::WeightedDefaultRouteNexthop>& hops) override {
    return Rec("EnsureWeightedDefaultRoute", metric, Hops(hops));
  }
  base::Status RemoveDefaultRoute(const base::Context&, std::string_view i,
                                  std::string_view gw) override {
    return Rec("RemoveDefaultRoute", i, gw);
  }
  base::Status RemoveDefaultRouteWithMetric(const base::Context&, std::string_view i,
                                            std::string_view gw, int64_t metric) override {
    return Rec("RemoveDefaultRouteWithMetric", i, gw, metric);
  }
  base::Status RemovePolicyRoute(const base::Context&, std::string_view src, std::string_view dst,
                                 int64_t table, int64_t priority) override {
    // Four values against the six of EnsurePolicyRoute: interface and gateway are not part of a
    // removal, so its text cannot be had by swapping the verb.
    return Rec("RemovePolicyRoute", src, dst, table, priority);
  }
  base::Status RemoveStaticRoute(const base::Context&, std::string_view dst, std::string_view i,
                                 std::string_view gw, int64_t metric) override {
    return Rec("RemoveStaticRoute", dst, i, gw, metric);
  }
  base::Status RemoveWeightedDefaultRoute(
      const base::Context&, int64_t metric,
      const std::vector<apply::WeightedDefaultRouteNexthop>& hops) override {
    return Rec("RemoveWeightedDefaultRoute", metric, Hops(hops));
  }
  base::Status EnsureSysctl(const base::Context&, std::string_view key,
                            std::string_view value) override {
    return Rec("EnsureSysctl", key, value);
  }
  base::Status ApplyRuleset(const base::Context&, std::string_view ruleset) override {
    // The whole ruleset, line breaks included, becomes part of the text.
    return Rec("ApplyRuleset", ruleset);
  }
  base::Status ApplyUnbound(const base::Context&, bool enabled, std::string_view config) override {
    return Rec("ApplyUnbound", enabled, config);
  }
  base::Status ApplyMDNS(const base::Context&, bool enabled, std::string_view config) override {
    return Rec("ApplyMDNS", enabled, config);
  }
  base::Status ApplyNTP(const base::Context&, bool enabled, std::string_view config) override {
    return Rec("ApplyNTP", enabled, config);
  }
  base::Status ApplyIPv6PD(const base::Context&, const ipv6pd::Artifact& a) override {
    return Rec("ApplyIPv6PD", a);
  }
  base::Status ApplyWireGuard(const base::Context&, const wireguard::ConfigSet& set,
                              const std::vector<std::string>& disable) override {
    return Rec("ApplyWireGuard", set, disable);
  }
  base::Status ApplyNAT64(const base::Context&, const nat64::Artifact& a) override {
    return Rec("ApplyNAT64", a);
  }
  base::Status ApplySQM(const base::Context&, const sqm::Artifact& a) override {
    return Rec("ApplySQM", a);
  }
  base::Status ApplyVRRP(const base::Context&, const vrrp::Artifact& a) override {
    return Rec("ApplyVRRP", a);
  }
  base::Status ApplyFlowExport(const base::Context&, const flowexport::Artifact& a) override {
    return Rec("ApplyFlowExport", a);
  }
  base::Status ApplyIntrusion(const base::Context&, const intrusion::Artifact& a) override {
    return Rec("ApplyIntrusion", a);
  }

 private:
  // Gives, for example, "[hop(eth0, gw1, 3)hop(eth1, gw2, 1)]": no separator between hops, their
  // order kept, "[]" for none. Ensure and remove share it, so equal hops read the same in both.
  static std::string Hops(const std::vector<apply::WeightedDefaultRouteNexthop>& hops) {
    std::string out = "[";
    for (const apply::WeightedDefaultRouteNexthop& h : hops) {
      out += detail::CallText("hop", h.interface, h.gateway, h.weight);
    }
    return out + "]";
  }
  template <typename... Args>
  base::Status Rec(std::string_view op, const Args&... args) {
    return log_->Record(detail::CallText(op, args...));
  }

  CallLog* log_;
};

// One of each fake over one log; All() fills every slot, the capable interface applier
// and the dnsmasq applier with both operations included.
struct FakeApplierSet {
  // Declared first so that it is built before the fakes that take its address and destroyed after
  // them. A copied set's fakes would still point at the old log.
  CallLog log;
  // Neither All() nor Required() hands this one out; a test without the optional capabilities puts
  // its address in the `interfaces` slot itself. The same goes for `single_dnsmasq` and the
  // `dnsmasq` slot.
  FakeInterfaceApplier bare_interfaces{log};
  FakeCapableInterfaceApplier interfaces{log};
  FakeDNSMasqApplier single_dnsmasq{log};
  FakeDNSMasqSetApplier dnsmasq{log};
  FakeServiceAppliers services{log};

  // The slots take addresses of this set's members, so the set must outlive the result and
  // whatever runs on it.
  [[nodiscard]] apply::Appliers All() {
    apply::Appliers a;
    a.interfaces = &interfaces;
    // One object fills thirteen slots, each through a different base class of FakeServiceAppliers.
    a.routes = &services;
    a.sysctls = &services;
    a.dnsmasq = &dnsmasq;
    a.ipv6pd = &services;
    a.nat64 = &services;
    a.unbound = &services;
    a.mdns = &services;
    a.ntp = &services;
    a.firewall = &services;
    a.sqm = &services;
    a.vrrp = &services;
    a.flow_export = &services;
    a.wireguard = &services;
    a.intrusion = &services;
    return a;
  }
  // The five required slots only.
  [[nodiscard]] apply::Appliers Required() {
    // Slots not named here keep the defaults of apply::Appliers. The interface and dnsmasq fakes
    // are still the fuller ones, so only the slots are reduced, not the capabilities.
    apply::Appliers a;
    a.interfaces = &interfaces;
    a.routes = &services;
    a.sysctls = &services;
    a.dnsmasq = &dnsmasq;
    a.firewall = &services;
    return a;
  }
};

}  // namespace corvane::testing
