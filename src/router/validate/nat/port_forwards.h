// The port-forward section of the NAT rule checks: each forward's fields and internal target,
// and its conflicts with WireGuard listen ports, with 1:1 NAT external addresses and with the
// external port ranges of earlier forwards. The NAT rule entry runs it after the 1:1 rules,
// whose registry it reads. Pure; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/nat.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// The external addresses that enabled 1:1 rules claim: (WAN network id, external address in
// canonical text, zone included) to the path of the rule that claimed it last. Lives for one
// validation call.
using OneToOneNATRegistry = std::map<std::pair<std::string, std::string>, std::string>;

// Judges `nat.forwards` in stored order (paths "nat.forwards[%d]"), appending errors and the
// warning for an IPv6 target whose reachability cannot be proven. Reads lookup.network_roles,
// internal_prefixes, interface_addresses, wireguard_listen_ports and
// wireguard_forward_prefixes. Only enabled forwards with a valid protocol, external port and
// WAN reference take part in the address and port-range conflicts; the WireGuard port test
// applies to every forward. Overlap tests compare integers per (WAN, protocol, external
// address) binding, so hundreds of forwards stay cheap.
void ValidatePortForwards(const Lookup& lookup, const OneToOneNATRegistry& one_to_one,
                          const std::vector<config::PortForwardRule>& forwards, Result& result);

}  // namespace corvane::validate
