// Policy routes: one rule at its priority sending the selected traffic to its own table, and
// that table's one default route.
#include <string>
#include <vector>

#include "base/format.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/checks.h"

namespace corvane::linuxcmd {
namespace {

// Treats a table number and a rule priority as the identity of one IPv4 policy route, and runs
// `ip` to make the kernel match it. EnsurePolicyRoute and RemovePolicyRoute check their input and
// then share one cleanup, which clears by priority and by table, not by selector. Ensuring goes on
// to put the default route in before the rule, so traffic is not sent to the table before its
// route is there. If the rule cannot be added, the same cleanup runs again and takes the route
// back out.
std::string Decimal(int64_t value) { return base::Sprintf("%d", value); }

// An empty selector means the same as the two words. The match is case sensitive, so "Any" counts
// as an address.
bool IsAnySelector(std::string_view selector) {
  return selector.empty() || selector == "any" || selector == "all";
}

// Gateway G, interface wan0 and table 100 with the verb replace give `route replace default via G
// dev wan0 table 100`. An empty gateway drops the `via` pair and leaves a route straight onto the
// device.
std::vector<std::string> PolicyDefaultRouteArgs(std::string_view verb, std::string_view interface,
                                                std::string_view gateway, int64_t table) {
  std::vector<std::string> args{"route", std::string(verb), "default"};
  if (!gateway.empty()) args.insert(args.end(), {"via", std::string(gateway)});
  if (!interface.empty()) args.insert(args.end(), {"dev", std::string(interface)});
  args.insert(args.end(), {"table", Decimal(table)});
  return args;
}

// An open source is still written out, as `from all`, while an open destination leaves `to` out.
// Source "any", no destination, table 100 and priority 50 with the verb add give `rule add
// priority 50 from all table 100`.
std::vector<std::string> PolicyRuleArgs(std::string_view verb, std::string_view source,
                                        std::string_view destination, int64_t table,
                                        int64_t priority) {
  std::vector<std::string> args{"rule",     std::string(verb),
                                "priority", Decimal(priority),
                                "from",     IsAnySelector(source) ? "all" : std::string(source)};
  if (!IsAnySelector(destination)) args.insert(args.end(), {"to", std::string(destination)});
  args.insert(args.end(), {"table", Decimal(table)});
  return args;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// The destination may be left out in either case; a source is demanded for adding and optional for
// removing.
base::Status CheckPolicySelectors(std::string_view source, std::string_view destination,
                                  bool source_optional) {
  if (auto valid = detail::ValidateRouteSelectorArg("source", source, source_optional); !valid) {
    return valid;
  }
  return detail::ValidateRouteSelectorArg("destination", destination, true);
}

}  // namespace

// `ip rule del` takes away one matching rule per call, so duplicates need the loop: three of them
// take four calls, the last one finding nothing.
base::Status Adapter::DeleteRulesUntilMissing(const base::Context& ctx,
                                              const std::vector<std::string>& args) const {
  // The call that finds nothing must itself fall within the cap, so at most
  // kMaxPolicyRuleDeletions - 1 rules can be cleared with success.
  for (int i = 0; i < kMaxPolicyRuleDeletions; ++i) {
    auto deleted = DeleteIPObjectIfExists(ctx, args);
    if (!deleted) return std::unexpected(deleted.error());
    if (!*deleted) return {};
  }
  return std::unexpected(base::Errorf("policy rule cleanup exceeded %d delete attempts for ip %s",
                                      static_cast<int64_t>(kMaxPolicyRuleDeletions), Joined(args)));
}

// Removes IPv4 rules at the priority whatever their table, then those naming the table whatever
// their priority, so a leftover from another pairing of the two goes as well. Both numbers must
// therefore belong to this route alone. Rules go before the flush, so that none is left pointing
// at an emptied table.
base::Status Adapter::CleanupPolicyRouteState(const base::Context& ctx, int64_t table,
                                              int64_t priority) const {
  if (priority > 0) {
    if (auto s = DeleteRulesUntilMissing(ctx, {"-4", "rule", "del", "priority", Decimal(priority)});
        !s) {
      return s;
    }
  }
  if (table > 0) {
    if (auto s = DeleteRulesUntilMissing(ctx, {"-4", "rule", "del", "table", Decimal(table)}); !s) {
      return s;
    }
  }
  auto flushed = DeleteIPObjectIfExists(ctx, {"route", "flush", "table", Decimal(table)});
  if (!flushed) return std::unexpected(flushed.error());
  return {};
}

base::Status Adapter::EnsurePolicyRoute(const base::Context& ctx, std::string_view source,
                                        std::string_view destination, std::string_view interface,
                                        std::string_view gateway, int64_t table, int64_t priority) {
  // All input is checked before the first command, so a refused call leaves the present route as
  // it was.
  if (auto valid = CheckPolicySelectors(source, destination, false); !valid) return valid;
  if (auto valid = detail::ValidateInterfaceArg("interface", interface); !valid) return valid;
  if (auto valid = detail::ValidateOptionalIPv4Arg("gateway", gateway); !valid) return valid;
  if (auto valid = detail::ValidatePolicyTablePriority(table, priority); !valid) return valid;

  // The route is rebuilt, not changed in place: until the new rule is added, the selected traffic
  // follows whatever other rules match it.
  if (auto removed = RemovePolicyRoute(ctx, source, destination, table, priority); !removed) {
    return removed;
  }
  if (auto routed = Run(ctx, "ip", PolicyDefaultRouteArgs("replace", interface, gateway, table));
      !routed) {
    return routed;
  }
  auto added = Run(ctx, "ip", PolicyRuleArgs("add", source, destination, table, priority));
  if (added) return {};
  // Without its rule the new route would stay behind unused. If the cleanup fails too, the message
  // carries both errors, with the failed add as the wrapped one.
  if (auto cleaned = CleanupPolicyRouteState(ctx, table, priority); !cleaned) {
    return std::unexpected(base::Errorf("add policy route rule: %w; cleanup policy route state: %v",
                                        added.error(), cleaned.error()));
  }
  return added;
}

// The selectors are only checked and do not narrow what is removed; the table and the priority
// alone decide that.
base::Status Adapter::RemovePolicyRoute(const base::Context& ctx, std::string_view source,
                                        std::string_view destination, int64_t table,
                                        int64_t priority) {
  if (auto valid = CheckPolicySelectors(source, destination, true); !valid) return valid;
  if (auto valid = detail::ValidatePolicyTablePriority(table, priority); !valid) return valid;
  return CleanupPolicyRouteState(ctx, table, priority);
}

}  // namespace corvane::linuxcmd
