// Waiting until the router runs after the takeover, or naming what is still missing.
#include <algorithm>
#include <ostream>

#include "base/duration.h"
#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "host/executil/runner.h"
#include "router/setup/detail/join.h"
#include "router/setup/steps.h"

namespace corvane::setup {

namespace {

using namespace std::chrono_literals;

// Zero and negative values both pick the default, so an untouched field of Options gives the
// production limit: 0 with a default of 5 s yields 5 s, while 200 ms stays 200 ms.
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds value, std::chrono::nanoseconds d) {
  return value > 0ns ? value : d;
}

// Success means the runner returned a value. Its error is dropped, so a caller learns only that
// the check did not pass. The runner is dereferenced unchecked and must be set by now.
bool CommandOK(const base::Context& ctx, const Options& options, std::string name,
               std::vector<std::string> args) {
  // The limit applies to each command, not to the whole pass. A pass runs at most seven commands,
  // so with the default of 5 s they can take about 35 s together.
  const base::Context check = ctx.WithTimeout(OrDefault(options.check_command_timeout, 5s));
  return options.runner->Run(check, {.name = std::move(name), .args = std::move(args)}).has_value();
}

// The first interface of that name, or null.
const interfaces::Interface* FindInterface(const std::vector<interfaces::Interface>& list,
                                           std::string_view name) {
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const interfaces::Interface& i) { return i.name == name; });
  // Points into the caller's list, so it holds only while that list lives unchanged.
  return it == list.end() ? nullptr : &*it;
}

// An unknown interface and one without a usable IPv4 address both give an empty list. Entries that
// do not parse are skipped rather than reported.
std::vector<std::string> InterfaceIPv4Addresses(const std::vector<interfaces::Interface>& list,
                                                std::string_view name) {
  std::vector<std::string> out;
  const interfaces::Interface* iface = FindInterface(list, name);
  if (iface == nullptr) return out;
  for (const interfaces::Address& a : iface->addresses) {
    auto prefix = netaddr::ParsePrefix(a.address);
    if (!prefix || !prefix->Addr().Is4()) continue;
    const netaddr::Addr& addr = prefix->Addr();
    // Global unicast, private ranges included.
    if (!addr.IsGlobalUnicast()) continue;
    out.push_back(addr.String() + "/" + std::to_string(prefix->Bits()));
  }
  // Makes the result independent of the reader's order. The order is that of text, not of numeric
  // addresses.
  std::sort(out.begin(), out.end());
  return out;
}

bool InterfaceHasAddress(const std::vector<interfaces::Interface>& list, std::string_view name,
                         const netaddr::Prefix& want) {
  for (const interfaces::Interface& iface : list) {
    if (iface.name != name) continue;
    for (const interfaces::Address& a : iface.addresses) {
      auto have = netaddr::ParsePrefix(a.address);
      if (have && have->Addr() == want.Addr() && have->Bits() == want.Bits()) return true;
    }
  }
  return false;
}

// Missing information counts in the link's favour: an empty state or an absent carrier value
// passes. A carrier reported as false fails even when the operational state is "up". "unknown" is
// accepted because some Linux drivers never report more.
bool InterfaceOnline(const std::vector<interfaces::Interface>& list, std::string_view name) {
  const interfaces::Interface* iface = FindInterface(list, name);
  if (iface == nullptr) return false;
  const std::string admin = base::AsciiLower(base::TrimSpace(iface->admin_state));
  const std::string oper = base::AsciiLower(base::TrimSpace(iface->oper_state));
  return (admin.empty() || admin == "up") && iface->carrier.value_or(true) &&
         (oper.empty() || oper == "up" || oper == "unknown");
}

// An empty table name counts as main. A default route found only in another table does not count
// here.
bool HasMainDefaultRoute(const std::vector<routes::Route>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const routes::Route& r) {
    const std::string_view table = base::TrimSpace(r.table);
    return (table.empty() || table == "main") && r.interface == name &&
           (r.destination == "default" || r.destination == "0.0.0.0/0");
  });
}

}  // namespace

// Takes one snapshot. An error is returned only when the LAN CIDR does not parse or a reader
// fails; an unmet condition becomes an entry in the problems instead, which lets VerifyRuntime try
// again.
std::expected<VerificationPass, base::Error> ReadRuntimeVerification(const base::Context& ctx,
                                                                     const VerifyInput& in,
                                                                     const Options& options) {
  auto lan = netaddr::ParsePrefix(in.lan_cidr);
  if (!lan) return std::unexpected(base::Errorf("verify runtime LAN CIDR: %w", lan.error()));
  const std::string lan_address = lan->Addr().String();
  auto ifaces = options.interfaces->List(ctx);
  if (!ifaces)
    return std::unexpected(base::Errorf("verify runtime interfaces: %w", ifaces.error()));
  auto routes = options.routes->List(ctx);
  if (!routes) return std::unexpected(base::Errorf("verify runtime routes: %w", routes.error()));

  VerificationPass pass;
  RuntimeVerification& s = pass.state;
  s.wan_addresses = InterfaceIPv4Addresses(*ifaces, in.wan);
  s.wan_ready = HasMainDefaultRoute(*routes, in.wan);
  // Kept apart from lan_ready so that the message below can tell a missing address from a link
  // that is down.
  const bool lan_has_address = InterfaceHasAddress(*ifaces, in.lan, *lan);
  s.lan_ready = lan_has_address && InterfaceOnline(*ifaces, in.lan);
  s.corvane_ready =
      CommandOK(ctx, options, "systemctl", {"is-active", "--quiet", "vantel-corvane.service"});
  // With -f, curl also fails on HTTP status 400 and above, so an open port alone is not enough.
  s.backend_ready = CommandOK(ctx, options, "curl",
                              {"-fsS", "--max-time", "5", "http://127.0.0.1:8088/v1/auth/session"});
  s.firewall_ready = CommandOK(ctx, options, "nft", {"list", "table", "inet", "vantel"});
  // The comparison happens inside the shell because CommandOK passes on success or failure, not
  // the printed value.
  s.ipv4_forwarding = CommandOK(
      ctx, options, "sh", {"-c", "test \"$(sysctl -n net.ipv4.ip_forward 2>/dev/null)\" = \"1\""});
  // With DHCP off this is true without running a command, so no problem is listed. Otherwise the
  // pid file must be non-empty and kill -0 must find the process, without sending it a signal.
  s.lan_dhcp_ready =
      !in.lan_dhcp ||
      CommandOK(ctx, options, "sh",
                {"-c",
                 "test -s /run/vantel-router/dnsmasq/vantel-dnsmasq.pid && kill -0 \"$(cat "
                 "/run/vantel-router/dnsmasq/vantel-dnsmasq.pid)\""});
  // Stays true when the LAN UI is off; the flag then means that nothing is missing, not that a UI
  // answered.
  s.gateway_ready = true;
  if (in.lan_ui) {
    const std::string base = "https://" + lan_address;
    // -k skips certificate verification, so this tests only that the UI answers. The session
    // request is not sent when the page request fails.
    s.gateway_ready =
        CommandOK(ctx, options, "curl", {"-k", "-fsS", "--max-time", "5", base + "/"}) &&
        CommandOK(ctx, options, "curl",
                  {"-k", "-fsS", "--max-time", "5", base + "/v1/auth/session"});
  }
  s.lan_ui_ready = s.gateway_ready;

  std::vector<std::string>& p = pass.problems;
  if (!s.corvane_ready) p.emplace_back("vantel-corvane service is not active");
  if (!s.backend_ready) p.emplace_back("router backend API is not responding on 127.0.0.1:8088");
  // Separate from wan_ready, which covers the default route alone; a WAN port can have either one
  // without the other.
  if (s.wan_addresses.empty())
    p.push_back(base::Sprintf("WAN %s has no IPv4 DHCP address", in.wan));
  if (!s.wan_ready) p.push_back(base::Sprintf("WAN %s has no main default route", in.wan));
  if (!s.lan_ready) {
    p.push_back(lan_has_address
                    ? base::Sprintf("LAN %s has %s but the link is not online", in.lan, in.lan_cidr)
                    : base::Sprintf("LAN %s does not have %s", in.lan, in.lan_cidr));
  }
  if (!s.lan_dhcp_ready) p.emplace_back("managed dnsmasq LAN DHCP/DNS service is not running");
  if (!s.firewall_ready) p.emplace_back("vantel nftables firewall/NAT table is not loaded");
  if (!s.ipv4_forwarding) p.emplace_back("IPv4 forwarding is not enabled");
  if (!s.lan_ui_ready) {
    p.push_back(base::Sprintf("LAN HTTPS UI is not responding on https://%s/", lan_address));
  }
  return pass;
}

// Repeats full passes until one has no problems, and nothing carries over between them. A reader
// or CIDR error ends the wait at once, without a retry.
std::expected<RuntimeVerification, base::Error> VerifyRuntime(const base::Context& ctx,
                                                              const VerifyInput& input,
                                                              const Options& options) {
  std::ostream& out = *options.out;
  out << "  - Verifying backend, LAN UI, WAN DHCP, LAN DHCP, firewall/NAT, and LAN address...\n";
  const std::chrono::nanoseconds budget = OrDefault(options.verify_deadline, 75s);
  const auto deadline = base::Context::Clock::now() + budget;
  for (;;) {
    auto pass = ReadRuntimeVerification(ctx, input, options);
    if (!pass) return std::unexpected(pass.error());
    if (pass->problems.empty()) {
      out << "    done\n";
      return pass->state;
    }
    // Checked only after a failed pass, so at least one pass always runs and the total can exceed
    // the budget. With 75 s and a 2 s retry, a pass failing at 74 s is followed by another at
    // about 76 s, and that one is the last.
    if (base::Context::Clock::now() > deadline) {
      return std::unexpected(base::Errorf("runtime verification failed after %s: %s",
                                          base::FormatDuration(budget),
                                          detail::Join(pass->problems, "; ")));
    }
    // Waits the retry interval or until the context ends.
    if (ctx.WaitFor(OrDefault(options.verify_retry, 2s))) {
      return std::unexpected(
          base::Errorf("runtime verification interrupted: %s", detail::Join(pass->problems, "; ")));
    }
  }
}

}  // namespace corvane::setup
