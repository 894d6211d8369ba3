/*
 * Builds the pieces of nft text that rule writers join: quoted strings, brace sets, port ranges,
 * set names and family words. An empty family string means "either" in FamiliesAgree, so what
 * NatFamily, FamilyForAddress and ProtocolFamily return can be compared there directly. The
 * functions hold no state and report no errors: a word they don't know comes back as "" or
 * unchanged.
 */
#include "firewall/nft/detail/text.h"

#include <set>
#include <utility>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/firewall_rules.h"

namespace corvane::nft::detail {

bool FamiliesAgree(std::string_view a, std::string_view b) {
  return a.empty() || b.empty() || a == b;
}

std::string Quote(std::string_view text) { return base::Quote(text); }

std::string NftSet(const std::vector<std::string>& items) {
  // An empty list is not special here: it falls through to the loop and gives braces with nothing
  // between them, so emptiness is for the caller to handle.
  if (items.size() == 1) return Quote(items.front());
  std::string out = "{ ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(Quote(items[i]));
  }
  out.append(" }");
  return out;
}

std::string NormalizePort(std::string_view port) {
  // Only the first dash splits and nothing is parsed: " 0100 - 0200 " becomes "0100-0200", zeros
  // kept, and "90-80" passes unchanged.
  size_t dash = port.find('-');
  if (dash == std::string_view::npos) return std::string(base::TrimSpace(port));
  std::string out(base::TrimSpace(port.substr(0, dash)));
  out.push_back('-');
  out.append(base::TrimSpace(port.substr(dash + 1)));
  return out;
}

std::string PortSet(const std::vector<std::string>& ports) {
  if (ports.size() == 1) return NormalizePort(ports.front());
  std::string out = "{ ";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(NormalizePort(ports[i]));
  }
  out.append(" }");
  return out;
}

std::vector<std::string> UniqueStrings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  // The views point into `items`, which outlives the set; " a" and "a " count as one item, "a".
  std::set<std::string_view> seen;
  for (const auto& item : items) {
    std::string_view trimmed = base::TrimSpace(item);
    if (trimmed.empty() || !seen.insert(trimmed).second) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

std::string AliasSetName(std::string_view prefix, std::string_view id, std::string_view suffix) {
  std::string out(prefix);
  out.push_back('_');
  // The mapping is many-to-one: "Office.LAN" and "office-lan" both give "office_lan".
  out.append(config::AliasSetName(id));
  out.push_back('_');
  out.append(suffix);
  return out;
}

std::vector<SelectorVariant> DedupeSelectorVariants(const std::vector<SelectorVariant>& variants) {
  std::vector<SelectorVariant> out;
  // Keys view the strings of `variants`, not of `out`, whose elements may move as it grows.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  for (const auto& v : variants) {
    if (base::TrimSpace(v.expression).empty()) continue;
    if (!seen.emplace(v.family, v.expression).second) continue;
    out.push_back(v);
  }
  return out;
}

bool KeepLogCharacter(char32_t cp) { return !(cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)); }

std::string NatFamily(std::string_view text) {
  std::string word = base::ToLower(base::TrimSpace(text));
  if (word == "4" || word == "ip" || word == "ipv4") return "ip";
  if (word == "6" || word == "ip6" || word == "ipv6") return "ip6";
  return "";
}

std::string FamilyForAddress(std::string_view text) {
  auto addr = netaddr::ParseAddr(base::TrimSpace(text));
  if (!addr) return "";
  return addr->Is4() ? "ip" : "ip6";
}

std::vector<std::string> ProtocolPasses(std::string_view protocol) {
  // One empty pass rather than an empty list, so that a loop over the passes still runs once.
  if (protocol.empty() || protocol == "all") return {""};
  if (protocol == "tcp_udp") return {"tcp", "udp"};
  return {std::string(protocol)};
}

std::string_view ProtocolFamily(std::string_view protocol) {
  if (protocol == "icmp") return "ip";
  if (protocol == "icmpv6") return "ip6";
  return "";
}

}  // namespace corvane::nft::detail
