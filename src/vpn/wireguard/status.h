// The WireGuard peers as the service's views read them: the configured peers matched with
// what the host reports in `wg show all dump`. The manager (manager.h) implements the
// reader; running `wg` is left to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::wireguard {

struct PeerStatus {
  std::string interface_id;  // empty when no enabled configured interface has the name
  std::string interface;
  std::string peer_id;  // empty when unmatched
  std::string name;
  std::string public_key;
  std::string endpoint;
  std::vector<std::string> allowed_ips;
  std::optional<base::Time> latest_handshake_at;  // UTC, whole seconds
  int64_t transfer_rx_bytes = 0;
  int64_t transfer_tx_bytes = 0;
  int64_t persistent_keepalive = 0;
  bool configured = false;
  bool observed = false;
  bool active = false;
  std::string state;  // "idle", "stale" or "active"

  bool operator==(const PeerStatus&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using json::kOmitEmpty;
    using R = PeerStatus;
    return std::tuple{F("interface_id", &R::interface_id),
                      F("interface", &R::interface),
                      F("peer_id", &R::peer_id),
                      F("name", &R::name, kOmitEmpty),
                      F("public_key", &R::public_key),
                      F("endpoint", &R::endpoint, kOmitEmpty),
                      F("allowed_ips", &R::allowed_ips, kOmitEmpty),
                      F("latest_handshake_at", &R::latest_handshake_at, kOmitEmpty),
                      F("transfer_rx_bytes", &R::transfer_rx_bytes),
                      F("transfer_tx_bytes", &R::transfer_tx_bytes),
                      F("persistent_keepalive", &R::persistent_keepalive, kOmitEmpty),
                      F("configured", &R::configured),
                      F("observed", &R::observed),
                      F("active", &R::active),
                      F("state", &R::state)};
  }
};

// How long after its latest handshake a peer still counts as "active".
inline constexpr std::chrono::seconds kActiveHandshakeAge{180};

// The records of `dump` (the tab-separated lines `wg show all dump` prints) joined with the
// enabled peers of the enabled interfaces of `cfg` (read from a normalised copy): first one
// record per peer line in the order of the dump, matched to its configured interface and
// peer by interface name and public key, then every configured peer the dump did not name,
// as "idle". Interface lines (5 fields) are skipped: their private keys are never kept.
// Lines are numbered from 1, empty ones included; a line of neither 5 nor 9 fields or a
// bad number fails the whole parse, naming the line ("wireguard dump line 3 has 8 fields,
// want 5 or 9", "wireguard dump line 2 handshake: ..."), and no partial list is given. A
// handshake from 0 to kActiveHandshakeAge before `clock`'s time is "active", an older or
// future one "stale", none "idle". Never empty-handed: with nothing to report it is an
// empty list. Safe from any thread.
[[nodiscard]] std::expected<std::vector<PeerStatus>, base::Error> ParseDump(
    std::string_view dump, const config::Config& cfg, const base::Clock& clock);
// The same against the system clock.
[[nodiscard]] std::expected<std::vector<PeerStatus>, base::Error> ParseDump(
    std::string_view dump, const config::Config& cfg);

class StatusReader {
 public:
  virtual ~StatusReader() = default;
  // One record per peer of `cfg` and per peer the host reports. Safe from any thread.
  [[nodiscard]] virtual std::expected<std::vector<PeerStatus>, base::Error> ListWireGuardStatus(
      const base::Context& ctx, const config::Config& cfg) = 0;
};

}  // namespace corvane::wireguard
