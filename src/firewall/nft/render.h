// The nftables renderer: one router configuration in, the complete text of the one table
// the router owns out: the user rules, outbound and inbound NAT with reflection, NPTv6 and
// NAT64, QoS marks, router access, network profiles, DNS policies and custody, WireGuard and
// the mesh gateway. Loading the text on the host, the protection sets and the counters are
// left to the applier (apply.h); the log reader is logs.h.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"

namespace corvane::config {
struct Config;
}

namespace corvane::nft {

// The table's family, its name and its whole text; the text ends in one line feed.
struct Ruleset {
  std::string family;
  std::string table;
  std::string text;
  bool operator==(const Ruleset&) const = default;
};

// The table "inet vantel" of `config`, rendered from a normalised copy (the argument is not
// changed). Fails with no text on an IP reputation entry, a firewall schedule or a profile
// policy that cannot be resolved (their own messages, without prefix), and on a value that
// nft would not read back as written:
//   firewall.rules[3].ports[0]: "x" cannot be written into the nftables ruleset
//   firewall.aliases.addresses: ids "a-b" and "a_b" map to the same set name "addr_alias_a_b_v4"
// Keeps no state: any number of renders may run at once.
[[nodiscard]] std::expected<Ruleset, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<Ruleset, base::Error> RenderNormalized(
    const config::Config& normalized);

}  // namespace corvane::nft
