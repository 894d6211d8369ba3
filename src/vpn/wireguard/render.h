// wg-quick files from the router configuration: one text per enabled WireGuard interface
// with its enabled peers, and the path the WireGuard manager writes it to. Pure; writing
// the files and bringing the interfaces up are left to the manager.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "vpn/wireguard/config_set.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::wireguard {

// Every rendered file lies directly in this directory.
inline constexpr std::string_view kConfigDir = "/run/vantel-router/wireguard";

// The set of `config`, read from a normalised copy. Values are written as they stand;
// since wg-quick runs parts of the file through a shell as root, a key, address, endpoint
// or allowed-IPs item holding a control character fails the render with an error naming
// the interface, the peer and the field (`WireGuard interface "wg0" peer "laptop"
// public_key must not contain control characters`), and so does an interface name that
// is no valid Linux interface name (it becomes the file name). There is never a partial
// set. Safe to call from any number of threads at once.
[[nodiscard]] std::expected<ConfigSet, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<ConfigSet, base::Error> RenderNormalized(
    const config::Config& normalized);

// `text` on one line: carriage returns and line feeds become spaces, then runs of white
// space become one space, none at either end. " a\r\n  b\t" gives "a b".
[[nodiscard]] std::string ConfigComment(std::string_view text);

}  // namespace corvane::wireguard
