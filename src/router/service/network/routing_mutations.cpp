// The routing section's single-object changes: the five lists and the insert-or-replace of
// one static route, policy route, probe profile, failover or load-balance group.
#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "router/service/config/configuration.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/config_views.h"
#include "router/service/ids/identifiers.h"
#include "router/service/network/mutations.h"
#include "router/service/network/network.h"

namespace corvane::service {
namespace {

// The object as the configuration normaliser leaves it when it is the only entry of its
// list: the defaults of profiles and groups, filled where they belong.
template <typename T>
T NormalizedAlone(T item, std::vector<T> config::RoutingConfig::*list) {
  // The item is normalised in an otherwise empty configuration, so no other entry of the list can
  // affect the result. Taking front() afterwards relies on the normaliser keeping a lone entry:
  // calling it on an empty list would be undefined behaviour.
  config::Config alone;
  (alone.routing.*list).push_back(std::move(item));
  config::Config normal = config::Normalize(std::move(alone));
  return std::move((normal.routing.*list).front());
}

// The id of a generated group: the first member's network (even an empty one), else "wan".
template <typename Member>
std::string GroupIDBase(const std::vector<Member>& members) {
  return members.empty() ? std::string("wan") : members.front().network_id;
}

// Puts `item` into its list (id generated when empty) and names it in the text.
template <typename T>
ConfigEdit Upsert(config::Config cfg, std::vector<T> config::RoutingConfig::*list, T item,
                  std::string_view prefix, std::string_view id_base, std::string_view reason,
                  std::string_view default_text) {
  // This reference points into `cfg`, so every use of `items` has to come before `cfg` is moved
  // into the result.
  std::vector<T>& items = cfg.routing.*list;
  // Only an empty id is generated, checked against the ids already in this list. A given id is
  // kept, and it decides between replacing the entry that has it and adding a new one.
  if (item.id.empty()) item.id = UniqueID(prefix, id_base, UsedIDs(items));
  // Copied before the item is moved into the list, because both the text and the returned edit
  // still need it.
  std::string id = item.id;
  UpsertByID(items, std::move(item));
  // `default_text` is a format string and needs exactly one %s, which takes the id.
  std::string text = MutationText(reason, base::Sprintf(default_text, id));
  return {std::move(cfg), std::move(id), std::move(text)};
}

}  // namespace

// The fields are trimmed here and the route does not pass through NormalizedAlone. Trimming comes
// before Upsert tests the id, so an id of blanks counts as empty and gets a generated one.
ConfigEdit UpsertStaticRoute(config::Config cfg, const StaticRouteInput& input) {
  config::StaticRoute route{.id = base::Trimmed(input.id),
                            .destination = base::Trimmed(input.destination),
                            .gateway = base::Trimmed(input.gateway),
                            .interface = base::Trimmed(input.interface),
                            .metric = input.metric};
  // StaticRouteIDBase takes an input record, so the trimmed values are copied into a fresh one.
  // They can't be read from `route` inside the call below: the order in which arguments are
  // evaluated is not fixed, and `route` may already have been moved from.
  StaticRouteInput trimmed;
  trimmed.destination = route.destination;
  trimmed.interface = route.interface;
  return Upsert(std::move(cfg), &config::RoutingConfig::static_routes, std::move(route), "route",
                StaticRouteIDBase(trimmed), input.reason, "configure static route %s");
}

ConfigEdit UpsertPolicyRoute(config::Config cfg, const PolicyRouteInput& input) {
  config::PolicyRoute route{.id = base::Trimmed(input.id),
                            .enabled = input.enabled,
                            .source = base::Trimmed(input.source),
                            .destination = base::Trimmed(input.destination),
                            .interface = base::Trimmed(input.interface),
                            .gateway = base::Trimmed(input.gateway),
                            .table = input.table,
                            .priority = input.priority};
  // The base for a generated id comes from the trimmed source and interface: "lan" and "wan2" give
  // "lan-to-wan2", a missing source gives "wan2", and a missing interface gives "lan". With
  // neither, the base is empty. It is a separate string, so it outlives the move of `route`.
  std::string id_base = route.source;
  if (id_base.empty()) {
    id_base = route.interface;
  } else if (!route.interface.empty()) {
    id_base += "-to-" + route.interface;
  }
  return Upsert(std::move(cfg), &config::RoutingConfig::policy_routes, std::move(route), "policy",
                id_base, input.reason, "configure policy route %s");
}

// The input is copied as it stands and normalised before Upsert, so the test for an empty id sees
// the normalised value, and the stored profile already has its defaults. Profiles without an id
// share one fixed base, and UniqueID tells them apart by the ids in use.
ConfigEdit UpsertRoutingProbeProfile(config::Config cfg, const RoutingProbeProfileInput& input) {
  config::RoutingProbeProfile profile{.id = input.id,
                                      .description = input.description,
                                      .mode = input.mode,
                                      .targets = input.targets,
                                      .failure_threshold = input.failure_threshold,
                                      .recovery_threshold = input.recovery_threshold,
                                      .timeout_ms = input.timeout_ms};
  profile = NormalizedAlone(std::move(profile), &config::RoutingConfig::probe_profiles);
  return Upsert(std::move(cfg), &config::RoutingConfig::probe_profiles, std::move(profile), "probe",
                "wan-probe", input.reason, "configure routing probe profile %s");
}

// Normalising comes first because the generated id is built from the member list as it will be
// stored, not as it was sent. If the first normalised member has the network "wan1", the base is
// "wan1", whatever members follow.
ConfigEdit UpsertWANFailover(config::Config cfg, const WANFailoverInput& input) {
  config::WANFailover group{.id = input.id,
                            .enabled = input.enabled,
                            .probe_profile = input.probe_profile,
                            .members = input.members,
                            .probe_targets = input.probe_targets};
  group = NormalizedAlone(std::move(group), &config::RoutingConfig::failover);
  // Taken as its own string before `group` is moved away in the call below.
  const std::string id_base = GroupIDBase(group.members);
  return Upsert(std::move(cfg), &config::RoutingConfig::failover, std::move(group), "failover",
                id_base, input.reason, "configure WAN failover %s");
}

// Built in the same order as a failover group, but ids are checked against the load-balance list
// alone. A failover group and a load-balance group may therefore hold the same id without one
// replacing the other.
ConfigEdit UpsertWANLoadBalance(config::Config cfg, const WANLoadBalanceInput& input) {
  config::WANLoadBalance group{.id = input.id,
                               .enabled = input.enabled,
                               .metric = input.metric,
                               .probe_profile = input.probe_profile,
                               .members = input.members,
                               .probe_targets = input.probe_targets};
  group = NormalizedAlone(std::move(group), &config::RoutingConfig::load_balance);
  const std::string id_base = GroupIDBase(group.members);
  return Upsert(std::move(cfg), &config::RoutingConfig::load_balance, std::move(group),
                "load-balance", id_base, input.reason, "configure WAN load balancing %s");
}

namespace {

// The stored (else default) configuration's list, normalised; empty, never absent.
template <typename T>
std::expected<std::vector<T>, base::Error> RoutingList(
    const std::expected<std::shared_ptr<const ConfigViews>, base::Error>& views,
    std::vector<T> config::RoutingConfig::*list) {
  // A failed read is passed on as an error, so callers can tell it from a configuration that has
  // no entries.
  if (!views) return std::unexpected(views.error());
  // The result is the caller's own vector; changing it does not reach the shared views.
  return (*views)->Normal().routing.*list;
}

}  // namespace

std::expected<std::vector<config::StaticRoute>, base::Error> Network::ListStaticRoutes(
    const base::Context& ctx) const {
  // The views are a temporary that lives until the end of this statement, which keeps the shared
  // configuration alive while the list is copied out.
  return RoutingList(reads_.ConfigViewsInForce(ctx), &config::RoutingConfig::static_routes);
}

std::expected<std::vector<config::PolicyRoute>, base::Error> Network::ListPolicyRoutes(
    const base::Context& ctx) const {
  return RoutingList(reads_.ConfigViewsInForce(ctx), &config::RoutingConfig::policy_routes);
}

std::expected<std::vector<config::RoutingProbeProfile>, base::Error>
Network::ListRoutingProbeProfiles(const base::Context& ctx) const {
  return RoutingList(reads_.ConfigViewsInForce(ctx), &config::RoutingConfig::probe_profiles);
}

std::expected<std::vector<config::WANFailover>, base::Error> Network::ListWANFailover(
    const base::Context& ctx) const {
  return RoutingList(reads_.ConfigViewsInForce(ctx), &config::RoutingConfig::failover);
}

std::expected<std::vector<config::WANLoadBalance>, base::Error> Network::ListWANLoadBalance(
    const base::Context& ctx) const {
  return RoutingList(reads_.ConfigViewsInForce(ctx), &config::RoutingConfig::load_balance);
}

// The edit is passed as a function from configuration to configuration, so the upsert works on
// whatever configuration ApplyConfigEdit hands it, not on one read here earlier. `input` is
// captured by reference and belongs to the caller, so the edit must run before this call returns.
ApplyOutcome Network::AddStaticRoute(const base::Context& ctx, std::string_view actor,
                                     const StaticRouteInput& input) {
  return configuration_.ApplyConfigEdit(
      ctx, actor, "routing.static_route.upsert",
      [&input](config::Config cfg) -> std::expected<ConfigEdit, ApplyOutcome> {
        return UpsertStaticRoute(std::move(cfg), input);
      });
}

ApplyOutcome Network::AddPolicyRoute(const base::Context& ctx, std::string_view actor,
                                     const PolicyRouteInput& input) {
  return configuration_.ApplyConfigEdit(
      ctx, actor, "routing.policy_route.upsert",
      [&input](config::Config cfg) -> std::expected<ConfigEdit, ApplyOutcome> {
        // The edit itself refuses nothing: it yields a ConfigEdit for any input, so a refusal can
        // come only from ApplyConfigEdit.
        return UpsertPolicyRoute(std::move(cfg), input);
      });
}

ApplyOutcome Network::AddRoutingProbeProfile(const base::Context& ctx, std::string_view actor,
                                             const RoutingProbeProfileInput& input) {
  return configuration_.ApplyConfigEdit(
      ctx, actor, "routing.probe_profile.upsert",
      [&input](config::Config cfg) -> std::expected<ConfigEdit, ApplyOutcome> {
        // The generated id is chosen inside the edit, against the very configuration being
        // changed, so it is unique among the profiles stored with it.
        return UpsertRoutingProbeProfile(std::move(cfg), input);
      });
}

ApplyOutcome Network::AddWANFailover(const base::Context& ctx, std::string_view actor,
                                     const WANFailoverInput& input) {
  return configuration_.ApplyConfigEdit(
      ctx, actor, "routing.failover.upsert",
      [&input](config::Config cfg) -> std::expected<ConfigEdit, ApplyOutcome> {
        // The upsert copies from the const input and leaves it unchanged, so running the edit
        // again on another configuration would start from the same request.
        return UpsertWANFailover(std::move(cfg), input);
      });
}

ApplyOutcome Network::AddWANLoadBalance(const base::Context& ctx, std::string_view actor,
                                        const WANLoadBalanceInput& input) {
  return configuration_.ApplyConfigEdit(
      ctx, actor, "routing.load_balance.upsert",
      [&input](config::Config cfg) -> std::expected<ConfigEdit, ApplyOutcome> {
        // Moving `cfg` on avoids a copy of the whole configuration; the lambda owns its parameter,
        // and the edited configuration comes back inside the ConfigEdit.
        return UpsertWANLoadBalance(std::move(cfg), input);
      });
}

}  // namespace corvane::service
