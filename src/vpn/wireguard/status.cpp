/*
 * Turns a WireGuard dump into peer records and completes them from the configuration. ParseDump
 * normalises the WireGuard section, indexes its enabled interfaces and peers in ConfigIndex, then
 * goes through the dump line by line. Each peer line passes to ParsePeerLine, which parses the
 * numbers, looks up the ids and derives the state from the handshake's age; the first error ends
 * the run. MergeConfiguredPeers then appends the peers the dump lacked. The index points into the
 * normalised configuration, which must stay in place while the index is used.
 */
#include "vpn/wireguard/status.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"

namespace corvane::wireguard {
namespace {

constexpr size_t kInterfaceFields = 5;
constexpr size_t kPeerFields = 9;
constexpr std::string_view kNone = "(none)";

// ConfigIndex, ParsePeerLine and MergeConfiguredPeers must all build keys here, or matches would
// fail. With the interface in the key, one public key on two interfaces gives two separate
// entries.
std::string PeerKey(std::string_view iface, std::string_view public_key) {
  std::string key(iface);
  key.push_back('|');
  key.append(public_key);
  return key;
}

// An empty or "(none)" field counts as 0 and is no error; other text must parse as an integer.
std::expected<int64_t, base::Error> ParseInt64Field(std::string_view field) {
  if (field.empty() || field == kNone) return 0;
  return base::ParseInt(field);
}

// Accepts "off" as 0 for the keepalive alone; in a transfer counter the same word goes to
// ParseInt.
std::expected<int64_t, base::Error> ParseIntField(std::string_view field) {
  if (field == "off") return 0;
  return ParseInt64Field(field);
}

// Keeps two outcomes apart: an error for text that is no number, and an empty optional for zero or
// less, meaning no handshake yet.
std::expected<std::optional<base::Time>, base::Error> ParseHandshake(std::string_view field) {
  auto seconds = ParseInt64Field(field);
  if (!seconds) return std::unexpected(seconds.error());
  if (*seconds <= 0) return std::optional<base::Time>();
  return std::optional<base::Time>(base::Time::FromUnix(*seconds));
}

// Both ends of the active range are inclusive: an age of 0 or 180 s is "active", 181 s is "stale".
std::string PeerHandshakeState(const std::optional<base::Time>& handshake, base::Time now) {
  if (!handshake || handshake->IsZero()) return "idle";
  if (now.IsZero()) now = base::Time::Now();
  const std::chrono::nanoseconds age = now.Sub(*handshake);
  if (age < std::chrono::nanoseconds(0) || age > kActiveHandshakeAge) return "stale";
  return "active";
}

// Only "(none)" becomes empty; other text, a "-" included, is kept as it is.
std::string EmptyDash(std::string_view field) {
  return field == kNone ? std::string() : std::string(field);
}

std::vector<std::string> SplitAllowedIPs(std::string_view field) {
  std::vector<std::string> out;
  if (field.empty() || field == kNone) return out;
  for (std::string_view item : base::Split(field, ',')) out.emplace_back(item);
  return out;
}

// The enabled interfaces by name and their enabled peers by "name|public key"; a later
// entry of one key replaces an earlier one.
struct ConfigIndex {
  // Keys are views of the names held by `cfg`, and the values of both maps point to its elements,
  // so `cfg` must outlive the index unchanged.
  std::unordered_map<std::string_view, const config::WireGuardInterface*> interfaces;
  std::unordered_map<std::string, const config::WireGuardPeer*> peers;

  explicit ConfigIndex(const config::Config& cfg) {
    for (const config::WireGuardInterface& iface : cfg.vpn.wireguard.interfaces) {
      if (!iface.enabled) continue;
      interfaces[iface.name] = &iface;
      for (const config::WireGuardPeer& peer : iface.peers) {
        if (peer.enabled) peers[PeerKey(iface.name, peer.public_key)] = &peer;
      }
    }
  }
};

// `field` is the label of the failed field, not its content.
base::Error LineError(size_t line, std::string_view field, const base::Error& cause) {
  return base::Errorf("wireguard dump line %d %s: %w", line, field, cause);
}

// Needs exactly nine fields, which ParseDump checks beforehand, as they are indexed here without a
// test. Field 2, the preshared key, is never read and so reaches no record.
std::expected<PeerStatus, base::Error> ParsePeerLine(size_t number,
                                                     const std::vector<std::string_view>& fields,
                                                     const ConfigIndex& index,
                                                     const base::Clock& clock) {
  auto handshake = ParseHandshake(fields[5]);
  if (!handshake) return std::unexpected(LineError(number, "handshake", handshake.error()));
  auto rx = ParseInt64Field(fields[6]);
  if (!rx) return std::unexpected(LineError(number, "transfer_rx", rx.error()));
  auto tx = ParseInt64Field(fields[7]);
  if (!tx) return std::unexpected(LineError(number, "transfer_tx", tx.error()));
  auto keepalive = ParseIntField(fields[8]);
  if (!keepalive) {
    return std::unexpected(LineError(number, "persistent_keepalive", keepalive.error()));
  }
  PeerStatus out;
  // The two lookups are independent: an unknown peer on a known interface gets an interface_id but
  // no peer_id.
  if (auto it = index.interfaces.find(fields[0]); it != index.interfaces.end()) {
    out.interface_id = it->second->id;
  }
  if (auto it = index.peers.find(PeerKey(fields[0], fields[1])); it != index.peers.end()) {
    out.peer_id = it->second->id;
    out.name = it->second->name;
  }
  out.interface = std::string(fields[0]);
  out.public_key = std::string(fields[1]);
  out.endpoint = EmptyDash(fields[3]);
  out.allowed_ips = SplitAllowedIPs(fields[4]);
  out.latest_handshake_at = *handshake;
  out.transfer_rx_bytes = *rx;
  out.transfer_tx_bytes = *tx;
  out.persistent_keepalive = *keepalive;
  out.configured = !out.peer_id.empty();
  out.observed = true;
  // The clock is read anew for each peer line.
  out.state = PeerHandshakeState(*handshake, clock.Now());
  out.active = out.state == "active";
  return out;
}

// `records` followed by every enabled configured peer they do not name, as idle.
std::vector<PeerStatus> MergeConfiguredPeers(std::vector<PeerStatus> records,
                                             const config::Config& cfg) {
  // Collected before the loop below starts to append to `records`.
  std::unordered_set<std::string> seen;
  for (const PeerStatus& record : records)
    seen.insert(PeerKey(record.interface, record.public_key));
  for (const config::WireGuardInterface& iface : cfg.vpn.wireguard.interfaces) {
    if (!iface.enabled) continue;
    for (const config::WireGuardPeer& peer : iface.peers) {
      if (!peer.enabled || seen.contains(PeerKey(iface.name, peer.public_key))) continue;
      // Counters stay 0, and the handshake, `observed` and `active` keep their defaults, as the
      // host reported nothing.
      PeerStatus out;
      out.interface_id = iface.id;
      out.interface = iface.name;
      out.peer_id = peer.id;
      out.name = peer.name;
      out.public_key = peer.public_key;
      out.endpoint = peer.endpoint;
      out.allowed_ips = peer.allowed_ips;
      out.configured = true;
      out.state = "idle";
      records.push_back(std::move(out));
    }
  }
  return records;
}

}  // namespace

std::expected<std::vector<PeerStatus>, base::Error> ParseDump(std::string_view dump,
                                                              const config::Config& cfg,
                                                              const base::Clock& clock) {
  // Only the WireGuard section is read, and normalising it reads no other section: a large
  // document's other sections are neither copied nor normalised.
  config::Config wireguard_only;
  wireguard_only.vpn.wireguard = cfg.vpn.wireguard;
  // Declared before the index, which points into it. Names match in normalised form: a configured
  // " wg0 " is found by the dump's "wg0".
  const config::Config normalized = config::NormalizeWithoutDomainLists(wireguard_only);
  const ConfigIndex index(normalized);
  std::vector<PeerStatus> records;
  size_t number = 0;
  for (std::string_view raw : base::Split(dump, '\n')) {
    // Counted before blank lines are skipped, so that an error names the line's real position in
    // the dump.
    ++number;
    // Also drops the "\r" of a CRLF ending, which would otherwise cling to the last field and
    // spoil its number.
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    const std::vector<std::string_view> fields = base::Split(line, '\t');
    if (fields.size() == kInterfaceFields) continue;
    if (fields.size() != kPeerFields) {
      return std::unexpected(base::Error(base::Sprintf(
          "wireguard dump line %d has %d fields, want 5 or 9", number, fields.size())));
    }
    auto record = ParsePeerLine(number, fields, index, clock);
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return MergeConfiguredPeers(std::move(records), normalized);
}

std::expected<std::vector<PeerStatus>, base::Error> ParseDump(std::string_view dump,
                                                              const config::Config& cfg) {
  // A local clock is enough, as the records hold computed states and no reference to it.
  const base::SystemClock clock;
  return ParseDump(dump, cfg, clock);
}

}  // namespace corvane::wireguard
