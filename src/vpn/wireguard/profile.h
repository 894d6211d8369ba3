// Client profiles: the wg-quick file a remote device imports to reach one of the router's
// WireGuard interfaces as one of its configured peers, with a file name and a QR code of
// the text for phones. Built on request from the configuration and the client's own
// private key, which the router never stores; serving the profile is left to the API.
#pragma once

#include <expected>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/fields.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::wireguard {

// Side of the profile's QR image in pixels.
inline constexpr int kClientQRPixels = 256;

struct ClientConfigRequest {
  std::string interface_id;      // a configured interface's id, exactly
  std::string peer_id;           // a configured peer's id on it, exactly
  std::string private_key;       // the client's key, base64; a secret held only for the call
  std::string endpoint;          // host:port of the router; empty: the interface's endpoint
  std::vector<std::string> dns;  // empty: the peer's dns
  // Network ids, "any", addresses or prefixes; empty: the peer's client_allowed_ips, then
  // its allowed_networks.
  std::vector<std::string> allowed_ips;
};

struct ClientProfile {
  std::string interface_id;
  std::string peer_id;
  std::string filename;       // "vantel-<interface id>-<peer id>.conf", sanitised
  std::string config;         // the client's file, its private key in it
  std::string qr_png_base64;  // a PNG of a QR code of `config`, standard base64

  bool operator==(const ClientProfile&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = ClientProfile;
    return std::tuple{F("interface_id", &R::interface_id), F("peer_id", &R::peer_id),
                      F("filename", &R::filename), F("config", &R::config),
                      F("qr_png_base64", &R::qr_png_base64, json::kOmitEmpty)};
  }
};

// The profile of the enabled peer `request.peer_id` of the enabled interface
// `request.interface_id`, from a normalised copy of `cfg`. The first failing check speaks,
// in this order: "client private_key is required" (blank), "client private_key: <key
// rule>", `WireGuard peer "p" on interface "i" not found`, "client private_key does not
// match configured peer public_key", "server private_key: <key rule>", "client endpoint is
// required", "client endpoint: <endpoint rule>", "peer client_addresses or allowed_ips is
// required", "client address[i] ...", "client allowed_ips: <selector rule>" (or "peer
// client_allowed_ips: ...", "peer allowed_networks: ..." for the source used), "client
// allowed_ips or peer allowed_networks is required", "client allowed_ips[i] ...", "client
// dns[i] ...", "render client QR code: <reason>". No error quotes the private key; nothing
// is stored or logged. The same request gives the same profile. Safe from any thread.
[[nodiscard]] std::expected<ClientProfile, base::Error> ClientConfig(
    const config::Config& cfg, const ClientConfigRequest& request);

}  // namespace corvane::wireguard
