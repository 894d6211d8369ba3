// Checks of the OpenVPN and IPsec parts of the VPN section. Neither has a runtime yet:
// every server, client and tunnel is a draft that must stay disabled, and all its other
// settings are checked whether it is enabled or not. Keys and passwords are only tested for
// presence and never quoted. Pure functions over the normalised copy; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/netaddr/ip.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// vpn.openvpn.servers[i], then vpn.openvpn.clients[i]. The map is Lookup::interface_owners:
// a server's listen_interface names a network (by id) or its interface.
void ValidateOpenVPN(const IdMap<std::string>& interface_owners, const config::Config& normalized,
                     Result& result);

// vpn.ipsec.tunnels[i]. The maps are Lookup::network_roles and Lookup::internal_prefixes: a
// local network given by id must be a LAN or OPT network with a usable prefix.
void ValidateIPsec(const IdMap<std::string>& network_roles,
                   const IdMap<netaddr::Prefix>& internal_prefixes,
                   const config::Config& normalized, Result& result);

// Every entry of the proposal's encryption, integrity and dh_groups lists against its value
// set, reported as "%s.encryption[%d] %s" and so on after `path`. Empty lists and repeats
// pass.
void ValidateIPsecProposal(std::string_view path, const config::IPsecProposal& proposal,
                           Result& result);

}  // namespace corvane::validate
