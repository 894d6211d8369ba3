// What a new wg-quick file changes on an interface that runs an older one, read as wg-quick
// reads it: which change can be made on the running interface (its peers) and which needs
// the interface taken down and up (its own settings). Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::wireguard {

enum class FileChange : uint8_t {
  kNone,       // byte for byte the same file
  kPeers,      // the same [Interface] settings: only peers (or comments) differ
  kInterface,  // an [Interface] setting differs (key, port, address, MTU, table, DNS, hooks)
};

// The [Interface] lines are compared as wg-quick takes them: each trimmed, a comment ("#"
// to the end) cut off, blank ones skipped; section headers match in any letter case.
[[nodiscard]] FileChange CompareFiles(std::string_view running, std::string_view wanted);

// wg-quick's Table setting (the last one of the [Interface] section, its key in any letter
// case): "" when there is none.
[[nodiscard]] std::string TableOf(std::string_view text);

// The families whose default route (0.0.0.0/0, ::/0) some peer's AllowedIPs of the file
// claims: wg-quick routes those through a table and rules of its own.
struct DefaultRoutes {
  bool ipv4 = false;
  bool ipv6 = false;
  bool operator==(const DefaultRoutes&) const = default;
};
[[nodiscard]] DefaultRoutes DefaultRoutesOf(std::string_view text);

// The prefixes of `wg show <interface> allowed-ips` that wg-quick routes, in its order:
// each item after a line's public key that is an address of digits, lower-case letters,
// ':' and '.', a '/' and a length ("(none)" is no prefix).
[[nodiscard]] std::vector<std::string> RoutedAllowedIPs(std::string_view output);

// The routes to take away and to add when an interface's allowed IPs go from `before` to
// `after`: the prefixes only `before` holds, in its order, then those only `after` holds,
// the longest prefixes first (as wg-quick adds them).
struct RouteChanges {
  std::vector<std::string> removed;
  std::vector<std::string> added;
  bool operator==(const RouteChanges&) const = default;
};
[[nodiscard]] RouteChanges ChangedRoutes(const std::vector<std::string>& before,
                                         const std::vector<std::string>& after);

// How a running interface's peers go from the file it runs to the wanted one while every
// peer that stays as it was is left alone (not even sent again: `wg syncconf` sends every
// peer, and replacing a peer's allowed IPs drops what crosses it meanwhile). Peers are
// known by their PublicKey; two sections are the same when their settings are (comments,
// blanks and spacing around them aside).
struct PeerChanges {
  // The public keys of the peers to take away, for `wg set <interface> peer <key> remove`:
  // those the wanted file lacks, and those that lose a setting the kernel cannot unset (an
  // endpoint, a preshared key, a keepalive or allowed IPs), which come back through `added`.
  std::vector<std::string> removed;
  // The [Peer] sections of the wanted file for `wg addconf`, each its header and settings
  // one a line: the new peers and the changed ones, in its order; empty when there are none.
  std::string added;
  bool operator==(const PeerChanges&) const = default;
};
[[nodiscard]] PeerChanges ChangedPeers(std::string_view running, std::string_view wanted);

// The prefix length of "10.0.0.0/24" (24), or -1 without one.
[[nodiscard]] int PrefixLength(std::string_view prefix);

}  // namespace corvane::wireguard
