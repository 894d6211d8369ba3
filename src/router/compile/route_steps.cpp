/*
 * Turns the routing lists of a live and a desired configuration into plan steps. One template,
 * AppendPass, does the work for each kind of entry, while a kind struct supplies the list, the
 * filter, the payload builder, the signature and the texts. A pass first builds the desired
 * payloads and collects their signatures, then walks the live list and adds a remove step where
 * the signature is not among them, and last adds the ensure steps. The public functions normalize
 * the documents and run one pass each; the detail entry runs all four passes on documents the
 * caller has already normalized.
 */
#include "router/compile/route_steps.h"

#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text_hash.h"
#include "config/normalize.h"
#include "router/compile/detail/normalized_passes.h"
#include "router/compile/route_resolve.h"

namespace corvane::compile {
namespace {

using base::Sprintf;

std::string ViaText(const std::string& gateway, const std::string& interface) {
  return gateway.empty() ? interface : gateway + " on " + interface;
}

// One kind of routing entry: its list, which entries count, and its payload, signature and
// step texts.
struct StaticKind {
  static constexpr Action kRemove = Action::kStaticRouteRemove;
  static constexpr Action kEnsure = Action::kStaticRouteEnsure;
  static const auto& List(const config::Config& c) { return c.routing.static_routes; }
  static bool Counts(const config::StaticRoute&) { return true; }
  static StaticRoutePayload Build(const config::StaticRoute& r, const RouteResolver& res) {
    return BuildStaticRoutePayload(r, res);
  }
  static std::string Signature(const StaticRoutePayload& p) { return StaticRouteSignature(p); }
  static std::string RemoveText(const StaticRoutePayload& p) {
    return Sprintf("remove static route %s via %s", p.destination, ViaText(p.gateway, p.interface));
  }
  static std::string EnsureText(const StaticRoutePayload& p) {
    return Sprintf("ensure static route %s via %s", p.destination, ViaText(p.gateway, p.interface));
  }
};

// The id shows in both texts but is not part of the signature, so renaming p1 to p9 gives no
// remove step, just an ensure step that carries p9.
struct PolicyKind {
  static constexpr Action kRemove = Action::kPolicyRouteRemove;
  static constexpr Action kEnsure = Action::kPolicyRouteEnsure;
  static const auto& List(const config::Config& c) { return c.routing.policy_routes; }
  // A disabled entry counts as absent on either side: enabled in the live list but disabled in the
  // desired one, it gets a remove step and no ensure step.
  static bool Counts(const config::PolicyRoute& r) { return r.enabled; }
  static PolicyRoutePayload Build(const config::PolicyRoute& r, const RouteResolver& res) {
    return BuildPolicyRoutePayload(r, res);
  }
  static std::string Signature(const PolicyRoutePayload& p) { return PolicyRouteSignature(p); }
  static std::string RemoveText(const PolicyRoutePayload& p) {
    return Sprintf("remove policy route %s from table %d", p.id, p.table);
  }
  static std::string EnsureText(const PolicyRoutePayload& p) {
    return Sprintf("ensure policy route %s via %s on table %d", p.id,
                   ViaText(p.gateway, p.interface), p.table);
  }
};

// Unlike with routes, the id opens the signature here, so a renamed group is removed under its old
// id and ensured under the new one.
struct FailoverKind {
  static constexpr Action kRemove = Action::kFailoverRemove;
  static constexpr Action kEnsure = Action::kFailoverEnsure;
  static const auto& List(const config::Config& c) { return c.routing.failover; }
  static bool Counts(const config::WANFailover& g) { return g.enabled; }
  static WANFailoverPayload Build(const config::WANFailover& g, const RouteResolver& res) {
    return BuildWANFailoverPayload(g, res);
  }
  static std::string Signature(const WANFailoverPayload& p) { return WANFailoverSignature(p); }
  static std::string RemoveText(const WANFailoverPayload& p) {
    return Sprintf("remove WAN failover group %s", p.id);
  }
  static std::string EnsureText(const WANFailoverPayload& p) {
    return Sprintf("ensure WAN failover group %s", p.id);
  }
};

// The group's own metric is in the signature: going from 100 to 50 removes the live group and then
// ensures it with the new metric.
struct LoadBalanceKind {
  static constexpr Action kRemove = Action::kLoadBalanceRemove;
  static constexpr Action kEnsure = Action::kLoadBalanceEnsure;
  static const auto& List(const config::Config& c) { return c.routing.load_balance; }
  static bool Counts(const config::WANLoadBalance& g) { return g.enabled; }
  static WANLoadBalancePayload Build(const config::WANLoadBalance& g, const RouteResolver& res) {
    return BuildWANLoadBalancePayload(g, res);
  }
  static std::string Signature(const WANLoadBalancePayload& p) {
    return WANLoadBalanceSignature(p);
  }
  static std::string RemoveText(const WANLoadBalancePayload& p) {
    return Sprintf("remove WAN load-balance group %s", p.id);
  }
  static std::string EnsureText(const WANLoadBalancePayload& p) {
    return Sprintf("ensure WAN load-balance group %s", p.id);
  }
};

// `live` and `want` are normalized.
template <typename Kind>
void AppendPass(ApplyPlan& plan, bool has_current, const config::Config& live,
                const config::Config& want) {
  // Each side resolves against its own networks, so a changed network gateway alters the
  // signatures of entries that inherit it, even if the entries themselves are untouched. The
  // decltype below is not evaluated, so front() is not called on a list that may be empty.
  const RouteResolver want_resolver(want);
  using PayloadType = decltype(Kind::Build(Kind::List(want).front(), want_resolver));
  std::vector<PayloadType> ensures;
  // Two desired entries with the same signature share one element here, yet both stay in `ensures`
  // and both get a step.
  base::TextSet signatures;
  for (const auto& entry : Kind::List(want)) {
    if (!Kind::Counts(entry)) continue;
    // The reference from emplace_back is read at once, before a later emplace_back can reallocate
    // the vector.
    signatures.insert(Kind::Signature(ensures.emplace_back(Kind::Build(entry, want_resolver))));
  }
  if (has_current) {
    const RouteResolver live_resolver(live);
    for (const auto& entry : Kind::List(live)) {
      if (!Kind::Counts(entry)) continue;
      PayloadType payload = Kind::Build(entry, live_resolver);
      if (signatures.contains(Kind::Signature(payload))) continue;
      // The text has to be built first, because the next line moves the payload into the step.
      // That payload is the live one, so the step describes what is to be taken away.
      std::string text = Kind::RemoveText(payload);
      plan.AddStep(MakeStep<Kind::kRemove>(std::move(text), std::move(payload)));
    }
  }
  for (PayloadType& payload : ensures) {
    std::string text = Kind::EnsureText(payload);
    plan.AddStep(MakeStep<Kind::kEnsure>(std::move(text), std::move(payload)));
  }
}

}  // namespace

void AppendStaticRouteSteps(ApplyPlan& plan, bool has_current, const config::Config& current,
                            const config::Config& desired) {
  // Without a current document `live` is an empty configuration and `current` is not read.
  const config::Config live = has_current ? config::Normalize(current) : config::Config();
  AppendPass<StaticKind>(plan, has_current, live, config::Normalize(desired));
}

void AppendPolicyRouteSteps(ApplyPlan& plan, bool has_current, const config::Config& current,
                            const config::Config& desired) {
  const config::Config live = has_current ? config::Normalize(current) : config::Config();
  AppendPass<PolicyKind>(plan, has_current, live, config::Normalize(desired));
}

void AppendWANFailoverSteps(ApplyPlan& plan, bool has_current, const config::Config& current,
                            const config::Config& desired) {
  const config::Config live = has_current ? config::Normalize(current) : config::Config();
  AppendPass<FailoverKind>(plan, has_current, live, config::Normalize(desired));
}

void AppendWANLoadBalanceSteps(ApplyPlan& plan, bool has_current, const config::Config& current,
                               const config::Config& desired) {
  const config::Config live = has_current ? config::Normalize(current) : config::Config();
  AppendPass<LoadBalanceKind>(plan, has_current, live, config::Normalize(desired));
}

namespace detail {

// The caller must pass documents that are already normalized, since nothing here does it again.
// The passes run in the order in which the public functions are to be called.
void AppendRouteStepsOfNormalized(ApplyPlan& plan, bool has_current, const config::Config& live,
                                  const config::Config& want) {
  AppendPass<StaticKind>(plan, has_current, live, want);
  AppendPass<PolicyKind>(plan, has_current, live, want);
  AppendPass<FailoverKind>(plan, has_current, live, want);
  AppendPass<LoadBalanceKind>(plan, has_current, live, want);
}

}  // namespace detail

}  // namespace corvane::compile
