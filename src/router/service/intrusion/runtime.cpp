/*
 * Gathers the addresses of the host and of its next hops for the intrusion gate to spare.
 * Interfaces are read before routes, both through one Observation, and what parses goes through
 * AppendUniqueAddr into one of two lists. A failed read returns an error instead of a partial
 * result.
 */
#include "router/service/intrusion/runtime.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "router/service/core/core.h"
#include "router/service/intrusion/gate.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/observability/observation.h"

namespace corvane::service {

std::optional<netaddr::Addr> ParseRuntimeInterfaceAddress(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.find('/') != std::string_view::npos) {
    auto prefix = netaddr::ParsePrefix(trimmed);
    if (!prefix) return std::nullopt;
    return NormalizedRuntimeAddr(prefix->Addr());
  }
  return ParseAlertAddress(trimmed);
}

void AppendUniqueAddr(std::vector<netaddr::Addr>& list, const netaddr::Addr& addr) {
  const std::optional<netaddr::Addr> usable = NormalizedRuntimeAddr(addr);
  if (!usable || std::find(list.begin(), list.end(), *usable) != list.end()) return;
  list.push_back(*usable);
}

Intrusion::Intrusion(Core& core, Storage& room)
    : core_(core),
      reads_(core.ConfigReads()),
      room_(room),
      store_(core.Store()),
      deps_(core.Dependencies()),
      now_(core.Clock()) {}

// Makes an Observation for this call alone; the other overload lets a caller share one.
std::expected<IntrusionRuntimeAddresses, base::Error> Intrusion::IntrusionProtectionRuntime(
    const base::Context& ctx) const {
  Observation observed(deps_, ctx);
  return IntrusionProtectionRuntime(observed);
}

std::expected<IntrusionRuntimeAddresses, base::Error> Intrusion::IntrusionProtectionRuntime(
    Observation& observed) const {
  IntrusionRuntimeAddresses out;
  // A missing reader is no failure: its addresses are just left out.
  if (deps_.interfaces != nullptr) {
    const auto& listed = observed.Interfaces();
    if (!listed) {
      return std::unexpected(
          base::Errorf("load runtime interfaces for intrusion protection: %w", listed.error()));
    }
    for (const interfaces::Interface& iface : *listed) {
      for (const interfaces::Address& address : iface.addresses) {
        if (auto addr = ParseRuntimeInterfaceAddress(address.address)) {
          AppendUniqueAddr(out.router_addresses, *addr);
        }
      }
    }
  }
  if (deps_.routes != nullptr) {
    const auto& listed = observed.Routes();
    if (!listed) {
      return std::unexpected(
          base::Errorf("load runtime routes for intrusion protection: %w", listed.error()));
    }
    for (const routes::Route& route : *listed) {
      // Gateway and source are taken separately, so a route without a gateway still gives its
      // source.
      if (auto gateway = ParseAlertAddress(route.gateway)) {
        AppendUniqueAddr(out.gateway_addresses, *gateway);
      }
      if (auto source = ParseAlertAddress(route.source)) {
        AppendUniqueAddr(out.router_addresses, *source);
      }
    }
  }
  return out;
}

}  // namespace corvane::service
