// The appliers of the plan executor: one interface per kind of host change that a Linux
// run makes. Each is declared by the driver that implements it, beside its artifact; this
// is the executor's list of them under the names its slots and checks use.
#pragma once

#include "dhcpdns/dnsmasq/applier.h"
#include "dhcpdns/dnsmasq/turnover.h"
#include "dhcpdns/ipv6pd/applier.h"
#include "dhcpdns/mdns/applier.h"
#include "dhcpdns/ntp/applier.h"
#include "dhcpdns/unbound/applier.h"
#include "firewall/nft/applier.h"
#include "network/linuxcmd/applier.h"
#include "vpn/wireguard/applier.h"

namespace corvane::apply {

// The Linux network adapter's: links, routes, sysctls, the NetworkManager hand-off and the
// live check of a plan's links, with the option records of their arguments.
using linuxcmd::BondOptions;
using linuxcmd::BridgeOptions;
using linuxcmd::BridgeVLANOptions;
using linuxcmd::InterfaceApplier;
using linuxcmd::NetworkManagerApplier;
using linuxcmd::NetworkManagerOptions;
using linuxcmd::PlanLinks;
using linuxcmd::PlanPreflighter;
using linuxcmd::PPPoEOptions;
using linuxcmd::RouteApplier;
using linuxcmd::SysctlApplier;
using linuxcmd::VRFOptions;
using linuxcmd::WeightedDefaultRouteNexthop;

using nft::FirewallApplier;
using nft::FirewallInForce;

using DNSMasqApplier = dnsmasq::Applier;
using DNSMasqSetApplier = dnsmasq::SetApplier;
using DNSMasqInForce = dnsmasq::InForce;
using DNSMasqRestart = dnsmasq::RestartBytes;
using dnsmasq::DNSTurnover;
using dnsmasq::kDNSTurnoverPort;

using UnboundApplier = unbound::Applier;
using MDNSApplier = mdns::Applier;
using NTPApplier = ntp::Applier;
using IPv6PDApplier = ipv6pd::Applier;

using WireGuardApplier = wireguard::Applier;
using WireGuardInForce = wireguard::InForce;
using WireGuardWork = wireguard::Work;

}  // namespace corvane::apply
