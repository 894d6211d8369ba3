// Turning IPv6 off: dhcpcd's release of the delegation, made again while the client lives,
// and what a client that did not give it all back leaves on the host, taken off.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "dhcpdns/ipv6pd/manager.h"
#include "host/supervise/files.h"

namespace corvane::ipv6pd {
namespace {

struct HeldAddress {
  std::string interface;
  std::string address;  // with its prefix length
};

// The lines of `ip -6 -o address show`: "3: lan0    inet6 2001:db8:100::1/64 scope global ...".
std::vector<HeldAddress> ParseAddresses(std::string_view output) {
  std::vector<HeldAddress> held;
  for (std::string_view line : base::Split(output, '\n')) {
    const std::vector<std::string_view> fields = base::Fields(line);
    for (size_t i = 2; i + 1 < fields.size(); ++i) {
      if (fields[i] != "inet6") continue;
      held.push_back({std::string(fields[1]), std::string(fields[i + 1])});
      break;
    }
  }
  return held;
}

void AddOnce(std::vector<std::string>& list, std::string item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

// The delegations that the hook's last report names a part of: the hook reports the whole
// delegation on the WAN interface's events and a LAN's sub-prefix on that LAN's, and dhcpcd
// sets a reject route for the whole one ("unreachable 2001:db8:100::/56 dev lo proto dhcp"),
// which it keeps even after a release. A reported prefix without one stands for itself.
std::expected<std::vector<std::string>, base::Error> ReportedDelegations(
    const base::Context& ctx, const supervise::Supervisor& core,
    const std::vector<std::string>& reported) {
  std::vector<std::string> delegations;
  for (const std::string& text : reported) {
    // The server's words, passed on to `ip` only as a prefix.
    auto prefix = netaddr::ParsePrefix(text);
    if (!prefix || !prefix->Addr().Is6()) continue;
    const std::string part = prefix->Masked().String();
    auto shown = core.Output(
        ctx, "ip", {"-6", "route", "show", "match", part, "type", "unreachable", "proto", "dhcp"});
    if (!shown) {
      return std::unexpected(
          base::Errorf("find the IPv6 delegation of %s: %w", part, shown.error()));
    }
    bool covered = false;
    for (std::string_view line : base::Split(*shown, '\n')) {
      const std::vector<std::string_view> fields = base::Fields(line);
      if (fields.size() < 2 || fields[0] != "unreachable") continue;
      if (auto whole = netaddr::ParsePrefix(fields[1]); whole && whole->Addr().Is6()) {
        AddOnce(delegations, whole->Masked().String());
        covered = true;
      }
    }
    if (!covered) AddOnce(delegations, part);
  }
  return delegations;
}

}  // namespace

void Manager::Release(const base::Context& ctx, int64_t pid, const std::string& interface) {
  using Clock = base::Context::Clock;
  const Clock::time_point end = Clock::now() + settings_.stop_timeout;
  while (true) {
    const Clock::time_point next = std::min(Clock::now() + settings_.release_interval, end);
    const base::Context request = ctx.WithDeadline(next);
    // dhcpcd waits for the client's end itself; one that fails before its time could not
    // make the request at all (no client of its own on the interface): no use in another.
    if (auto asked = core_.Run(request, "dhcpcd", {"-6", "-k", interface});
        !asked && !request.Err()) {
      return;
    }
    while (core_.Alive(pid) && supervise::SleepOrDone(request, settings_.poll_interval)) {
    }
    if (!core_.Alive(pid) || Clock::now() >= end || ctx.Err()) return;
  }
}

base::Status Manager::TakeOffDelegation(const base::Context& ctx) {
  auto active = supervise::ReadRegularFile(ConfigPath(), "active IPv6 DHCPv6-PD config");
  if (!active) return std::unexpected(active.error());
  const std::vector<std::string> interfaces = ConfigDelegationInterfaces(active->bytes);
  if (interfaces.empty()) return {};
  auto delegations =
      ReportedDelegations(ctx, core_, ReadHookStatus(StatusPath()).delegated_prefixes);
  if (!delegations) return std::unexpected(delegations.error());
  for (const std::string& delegation : *delegations) {
    auto shown = core_.Output(ctx, "ip", {"-6", "-o", "address", "show", "to", delegation});
    if (!shown) {
      return std::unexpected(base::Errorf(
          "list the addresses of the released IPv6 delegation %s: %w", delegation, shown.error()));
    }
    for (const HeldAddress& held : ParseAddresses(*shown)) {
      if (std::ranges::find(interfaces, held.interface) == interfaces.end()) continue;
      logger_->Warn("taking off an address that the DHCPv6-PD client left of its delegation",
                    {{"interface", held.interface}, {"address", held.address}});
      if (auto deleted =
              core_.Run(ctx, "ip", {"-6", "address", "del", held.address, "dev", held.interface});
          !deleted) {
        return std::unexpected(base::Errorf("take off IPv6 delegated address %s from %s: %w",
                                            held.address, held.interface, deleted.error()));
      }
    }
    // dhcpcd's own routes: its reject route and those of the LAN sub-prefixes.
    if (auto flushed =
            core_.Run(ctx, "ip", {"-6", "route", "flush", "root", delegation, "proto", "dhcp"});
        !flushed) {
      return std::unexpected(base::Errorf(
          "remove the routes of the released IPv6 delegation %s: %w", delegation, flushed.error()));
    }
  }
  return {};
}

}  // namespace corvane::ipv6pd
