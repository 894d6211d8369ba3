// Network selectors of client profiles resolved into address prefixes, and the list and
// file-name cleaning that profiles use. Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::wireguard {

// Each selector trimmed (empty ones skipped) and resolved in order, duplicates kept: a
// network id gives that network's cidr as configured (of networks with both id and cidr;
// the last of one id wins), then "any" (exactly) gives "0.0.0.0/0", then an IP address or
// a CIDR prefix gives itself, unmasked. Anything else gives nothing. `config`'s networks
// are read as they stand.
[[nodiscard]] std::vector<std::string> ResolveNetworkSelectors(
    const std::vector<std::string>& selectors, const config::Config& config);

// ResolveNetworkSelectors of the cleaned list (NormalizeStringSlice), failing with
// "contains unknown selector or invalid address" when any selector gave nothing ("ANY"
// among them). An empty cleaned list gives an empty result.
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> ResolveNetworkSelectorsStrict(
    const std::vector<std::string>& selectors, const config::Config& config);

// Every item trimmed, the empty ones dropped; order and duplicates kept.
[[nodiscard]] std::vector<std::string> NormalizeStringSlice(const std::vector<std::string>& items);

// ASCII letters, digits, '-', '.' and '_' kept, every other character (an invalid UTF-8
// byte counts as one) replaced by one '-'; nothing merged or cut. "my phone/ü" gives
// "my-phone--".
[[nodiscard]] std::string SanitizeFilename(std::string_view text);

}  // namespace corvane::wireguard
