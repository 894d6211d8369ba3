// Default, static and weighted routes.
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/checks.h"
#include "network/routes/routes.h"

namespace corvane::linuxcmd {
namespace {

using detail::ValidateInterfaceArg;
using detail::ValidateIPv4Arg;
using detail::ValidateMetricArg;
using detail::ValidateOptionalIPv4Arg;

// Turns route requests into argument lists for the ip command and runs them. The public Ensure and
// Remove methods check their arguments first, so a bad value is returned as an error before a
// command starts. Ensure methods use "route replace", which can be repeated. Remove methods go
// through DeleteIPObjectIfExists, where a route that is already gone counts as success. Static,
// metric and weighted routes share their argument builders between both directions, so equal
// arguments name the same route when it is set and when it is deleted.
std::vector<std::string> StaticRouteArgs(std::string_view verb, std::string_view destination,
                                         std::string_view interface, std::string_view gateway,
                                         int64_t metric) {
  std::vector<std::string> args{"route", std::string(verb), std::string(destination)};
  if (!gateway.empty()) {
    args.emplace_back("via");
    args.emplace_back(gateway);
  }
  if (!interface.empty()) {
    args.emplace_back("dev");
    args.emplace_back(interface);
  }
  // No "metric" for 0: the route takes the kernel's default priority.
  if (metric > 0) {
    args.emplace_back("metric");
    args.push_back(base::Sprintf("%d", metric));
  }
  return args;
}

// With several hops the metric comes before the first "nexthop", since it belongs to the whole
// route. Metric 100 over wan0 with weight 1 and wan1 with weight 3 gives "default metric 100",
// then a "nexthop via ... dev wan0 weight 1" group and one for wan1 with weight 3.
std::vector<std::string> WeightedDefaultRouteArgs(
    std::string_view verb, int64_t metric,
    const std::vector<WeightedDefaultRouteNexthop>& nexthops) {
  // A lone hop has nothing to share traffic with, so it becomes an ordinary route and its weight
  // is dropped.
  if (nexthops.size() == 1) {
    return StaticRouteArgs(verb, "default", nexthops[0].interface, nexthops[0].gateway, metric);
  }
  std::vector<std::string> args{"route", std::string(verb), "default", "metric",
                                base::Sprintf("%d", metric)};
  for (const WeightedDefaultRouteNexthop& hop : nexthops) {
    args.insert(args.end(), {"nexthop", "via", hop.gateway, "dev", hop.interface, "weight",
                             base::Sprintf("%d", hop.weight)});
  }
  return args;
}

// The interface is checked first. The gateway may be empty only when gateway_required is false, as
// in removals and in static routes on the link.
base::Status CheckRouteArgs(std::string_view interface, std::string_view gateway,
                            bool gateway_required) {
  if (auto valid = ValidateInterfaceArg("interface", interface); !valid) return valid;
  return gateway_required ? ValidateIPv4Arg("gateway", gateway)
                          : ValidateOptionalIPv4Arg("gateway", gateway);
}

base::Status CheckStaticRoute(std::string_view destination, std::string_view interface,
                              std::string_view gateway, int64_t metric) {
  if (auto valid = detail::ValidateRouteDestinationArg(destination); !valid) return valid;
  if (auto valid = CheckRouteArgs(interface, gateway, false); !valid) return valid;
  return ValidateMetricArg(metric);
}

// Drops the flag that tells whether something was deleted. Callers learn only of real failures.
base::Status Done(std::expected<bool, base::Error> deleted) {
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

// Whether `route` is a default route of metric 0 through `gateway` (any gateway when empty).
bool IsPlainDefaultVia(const routes::Route& route, std::string_view interface,
                       std::string_view gateway) {
  if (route.destination != "0.0.0.0/0" || route.metric != 0) return false;
  // A listing limited to one device may leave the device out, so an empty interface is accepted as
  // the one asked for.
  if (!route.interface.empty() && route.interface != interface) return false;
  if (gateway.empty()) return true;
  // Parsed addresses are compared, not their text. If either side does not parse, the route does
  // not match.
  auto want = netaddr::ParseAddr(gateway);
  auto have = netaddr::ParseAddr(route.gateway);
  return want && have && *want == *have;
}

}  // namespace

base::Status Adapter::EnsureDefaultRoute(const base::Context& ctx, std::string_view interface,
                                         std::string_view gateway) {
  if (auto valid = CheckRouteArgs(interface, gateway, true); !valid) return valid;
  return Run(
      ctx, "ip",
      {"route", "replace", "default", "via", std::string(gateway), "dev", std::string(interface)});
}

// Has three answers: true, false, and nothing when the listing fails or cannot be parsed. Callers
// must keep nothing apart from false, since only false says that the route is absent.
std::optional<bool> Adapter::HasPlainDefaultRoute(const base::Context& ctx,
                                                  std::string_view interface,
                                                  std::string_view gateway) const {
  auto listed =
      Output(ctx, "ip", {"-4", "-j", "route", "show", "default", "dev", std::string(interface)});
  if (!listed) return std::nullopt;
  auto found = routes::ParseIPJSONRoutes(*listed);
  if (!found) return std::nullopt;
  for (const routes::Route& route : *found) {
    if (IsPlainDefaultVia(route, interface, gateway)) return true;
  }
  return false;
}

base::Status Adapter::RemoveDefaultRoute(const base::Context& ctx, std::string_view interface,
                                         std::string_view gateway) {
  if (auto valid = CheckRouteArgs(interface, gateway, false); !valid) return valid;
  // For IPv4 the kernel matches "metric 0" in a delete against any metric: without this
  // look the delete would remove the metric route a failover member has just installed.
  std::optional<bool> present = HasPlainDefaultRoute(ctx, interface, gateway);
  // Just a definite "not there" skips the delete. If a listing shows a single route of metric 100,
  // the answer is false and that route stays. With an unknown answer the delete still runs.
  if (present.has_value() && !*present) return {};
  std::vector<std::string> args{"route", "del", "default"};
  if (!gateway.empty()) args.insert(args.end(), {"via", std::string(gateway)});
  args.insert(args.end(), {"dev", std::string(interface), "metric", "0"});
  return Done(DeleteIPObjectIfExists(ctx, args));
}

// The kernel keeps default routes of different metrics side by side, so replacing the one at 200
// leaves one at 100 in place. Metric 0 gives the same command as EnsureDefaultRoute.
base::Status Adapter::EnsureDefaultRouteWithMetric(const base::Context& ctx,
                                                   std::string_view interface,
                                                   std::string_view gateway, int64_t metric) {
  if (auto valid = CheckRouteArgs(interface, gateway, true); !valid) return valid;
  if (auto valid = ValidateMetricArg(metric); !valid) return valid;
  return Run(ctx, "ip", StaticRouteArgs("replace", "default", interface, gateway, metric));
}

// Without a gateway the "via" pair is left out: wan1 at metric 200 becomes "route del default dev
// wan1 metric 200".
base::Status Adapter::RemoveDefaultRouteWithMetric(const base::Context& ctx,
                                                   std::string_view interface,
                                                   std::string_view gateway, int64_t metric) {
  if (auto valid = CheckRouteArgs(interface, gateway, false); !valid) return valid;
  if (auto valid = ValidateMetricArg(metric); !valid) return valid;
  return Done(
      DeleteIPObjectIfExists(ctx, StaticRouteArgs("del", "default", interface, gateway, metric)));
}

base::Status Adapter::EnsureWeightedDefaultRoute(
    const base::Context& ctx, int64_t metric,
    const std::vector<WeightedDefaultRouteNexthop>& nexthops) {
  if (auto valid = detail::ValidateWeightedDefaultRoute(metric, nexthops); !valid) return valid;
  return Run(ctx, "ip", WeightedDefaultRouteArgs("replace", metric, nexthops));
}

// The hops go into the command in the order given, without sorting or merging.
base::Status Adapter::RemoveWeightedDefaultRoute(
    const base::Context& ctx, int64_t metric,
    const std::vector<WeightedDefaultRouteNexthop>& nexthops) {
  if (auto valid = detail::ValidateWeightedDefaultRoute(metric, nexthops); !valid) return valid;
  return Done(DeleteIPObjectIfExists(ctx, WeightedDefaultRouteArgs("del", metric, nexthops)));
}

// The gateway may be empty, which makes a route directly on the link. The destination may also be
// "default".
base::Status Adapter::EnsureStaticRoute(const base::Context& ctx, std::string_view destination,
                                        std::string_view interface, std::string_view gateway,
                                        int64_t metric) {
  if (auto valid = CheckStaticRoute(destination, interface, gateway, metric); !valid) {
    return valid;
  }
  return Run(ctx, "ip", StaticRouteArgs("replace", destination, interface, gateway, metric));
}

// Runs the same checks as EnsureStaticRoute, so a gateway or metric used to set the route should
// be passed again to delete that one.
base::Status Adapter::RemoveStaticRoute(const base::Context& ctx, std::string_view destination,
                                        std::string_view interface, std::string_view gateway,
                                        int64_t metric) {
  if (auto valid = CheckStaticRoute(destination, interface, gateway, metric); !valid) {
    return valid;
  }
  return Done(
      DeleteIPObjectIfExists(ctx, StaticRouteArgs("del", destination, interface, gateway, metric)));
}

}  // namespace corvane::linuxcmd
