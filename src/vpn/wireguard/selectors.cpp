/*
 * Turns the selectors of a client profile into addresses and prefixes, and cleans lists and file
 * names. The lenient resolver drops what it does not know; the strict one cleans the list, calls
 * the lenient one and compares the counts to notice a loss.
 */
#include "vpn/wireguard/selectors.h"

#include <string_view>
#include <unordered_map>

#include "base/charset.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/config.h"

namespace corvane::wireguard {
namespace {

bool IsFilenameChar(char c) { return base::IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_'; }

}  // namespace

std::vector<std::string> ResolveNetworkSelectors(const std::vector<std::string>& selectors,
                                                 const config::Config& config) {
  // Keys and values are views into config's own strings, so nothing is copied and the map must not
  // outlive config.
  std::unordered_map<std::string_view, std::string_view> cidrs;
  for (const config::NetworkConfig& network : config.networks) {
    if (network.id.empty() || network.cidr.empty()) continue;
    cidrs[network.id] = network.cidr;
  }
  std::vector<std::string> out;
  for (const std::string& item : selectors) {
    const std::string_view selector = base::TrimSpace(item);
    if (selector.empty()) continue;
    // Network ids are tried first, so a network called "any" or named like an address hides the
    // built-in meaning.
    if (auto it = cidrs.find(selector); it != cidrs.end()) {
      out.emplace_back(it->second);
    } else if (selector == "any") {
      out.emplace_back("0.0.0.0/0");
    } else if (netaddr::ParseAddr(selector) || netaddr::ParsePrefix(selector)) {
      out.emplace_back(selector);
    }
  }
  return out;
}

std::expected<std::vector<std::string>, base::Error> ResolveNetworkSelectorsStrict(
    const std::vector<std::string>& selectors, const config::Config& config) {
  const std::vector<std::string> cleaned = NormalizeStringSlice(selectors);
  if (cleaned.empty()) return std::vector<std::string>{};
  std::vector<std::string> resolved = ResolveNetworkSelectors(cleaned, config);
  // Comparing sizes works because each selector adds at most one entry. It also needs the cleaned
  // list: for {"lan", ""} the raw list would count 2 against 1 resolved.
  if (resolved.size() != cleaned.size()) {
    return std::unexpected(base::Error("contains unknown selector or invalid address"));
  }
  return resolved;
}

std::vector<std::string> NormalizeStringSlice(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    const std::string_view trimmed = base::TrimSpace(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string SanitizeFilename(std::string_view text) {
  return base::ReplaceCharacters(text, &IsFilenameChar, '-');
}

}  // namespace corvane::wireguard
