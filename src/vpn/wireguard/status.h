// The WireGuard peers as the service's views read them: the configured peers matched with
// what the host reports. The manager that implements the reader is still to come.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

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

class StatusReader {
 public:
  virtual ~StatusReader() = default;
  // One record per peer of `cfg` and per peer the host reports. Safe from any thread.
  [[nodiscard]] virtual std::expected<std::vector<PeerStatus>, base::Error> ListWireGuardStatus(
      const base::Context& ctx, const config::Config& cfg) = 0;
};

}  // namespace corvane::wireguard
