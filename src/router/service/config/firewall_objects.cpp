#include "router/service/config/firewall_objects.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/netaddr/mac.h"
#include "base/text.h"
#include "router/config/firewall.h"
#include "security/reputation/reputation.h"

namespace corvane::service {
namespace {

bool CanonicalBefore(const netaddr::Prefix& a, const netaddr::Prefix& b) {
  if (auto order = a.Addr() <=> b.Addr(); order != 0) return order < 0;
  return a.Bits() < b.Bits();
}

void SortCanonical(std::vector<netaddr::Prefix>& prefixes) {
  std::ranges::sort(prefixes, CanonicalBefore);
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
}

std::string LineProblem(const reputation::ListEntry& entry, TableLineText lines) {
  const auto line = static_cast<int64_t>(entry.line);
  if (lines == TableLineText::kLineOnly) {
    return base::Sprintf("line %d: value is not a usable unicast IP address or CIDR prefix", line);
  }
  return base::Sprintf("line %d: %q is not a usable unicast IP address or CIDR prefix", line,
                       entry.value);
}

// Whether others may read the file at `path`; false when it cannot be inspected (the read
// that follows then fails with the reason).
bool ReadableByOthers(const std::string& path) {
  auto inspected = base::Lstat(path);
  return inspected && (inspected->st_mode & S_IROTH) != 0;
}

}  // namespace

bool IsDynamicAddressAlias(const config::AddressAlias& alias) {
  return !alias.fqdns.empty() || !alias.device_macs.empty() || !alias.device_ids.empty() ||
         !alias.url_tables.empty() || !alias.geo_tables.empty();
}

std::optional<std::string> NormalizeFirewallAliasMAC(std::string_view text) {
  auto bytes = netaddr::ParseMAC(base::TrimSpace(text));
  if (!bytes) return std::nullopt;
  return netaddr::FormatMAC(*bytes);
}

std::vector<std::string> CanonicalMACValues(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    if (auto mac = NormalizeFirewallAliasMAC(text)) out.push_back(std::move(*mac));
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<netaddr::Prefix> CanonicalAddressPrefixValue(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  // A '/' never parses as an address, so only one of the two parsers is asked.
  if (text.find('/') == std::string_view::npos) {
    auto addr = netaddr::ParseAddr(text);
    if (!addr || !addr->IsGlobalUnicast()) return std::nullopt;
    const netaddr::Addr host = addr->WithZone("");
    return netaddr::PrefixFrom(host, host.BitLen());
  }
  auto prefix = netaddr::ParsePrefix(text);
  if (!prefix) return std::nullopt;
  netaddr::Prefix masked = prefix->Masked();
  if (!masked.Addr().IsGlobalUnicast()) return std::nullopt;
  return masked;
}

std::optional<std::string> CanonicalAddressPrefix(std::string_view text) {
  auto prefix = CanonicalAddressPrefixValue(text);
  if (!prefix) return std::nullopt;
  return prefix->String();
}

std::vector<std::string> CanonicalPrefixTexts(std::vector<netaddr::Prefix> prefixes) {
  SortCanonical(prefixes);
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const netaddr::Prefix& prefix : prefixes) out.push_back(prefix.String());
  return out;
}

std::vector<std::string> CanonicalAddressValues(const std::vector<std::string>& texts) {
  std::vector<netaddr::Prefix> prefixes;
  prefixes.reserve(texts.size());
  for (const std::string& text : texts) {
    if (auto prefix = CanonicalAddressPrefixValue(text)) prefixes.push_back(*prefix);
  }
  return CanonicalPrefixTexts(std::move(prefixes));
}

std::map<std::string, std::vector<std::string>> CanonicalDeviceAddressMap(
    const std::map<std::string, std::vector<std::string>>& texts) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, values] : texts) out.emplace(key, CanonicalAddressValues(values));
  return out;
}

std::expected<std::vector<netaddr::Prefix>, base::Error> ParseFirewallAliasPrefixTable(
    std::string_view text, TableLineText lines) {
  const std::vector<reputation::ListEntry> entries = reputation::ParseListEntries(text);
  if (entries.empty()) {
    return std::unexpected(base::Error("no IP addresses or CIDR prefixes found"));
  }
  std::vector<netaddr::Prefix> unique;
  unique.reserve(std::min(entries.size(), kMaxFirewallAliasTableValues));
  std::unordered_set<netaddr::Prefix> seen;
  seen.reserve(std::min(entries.size(), kMaxFirewallAliasTableValues));
  std::vector<std::string> problems;
  for (const reputation::ListEntry& entry : entries) {
    std::optional<netaddr::Prefix> prefix = CanonicalAddressPrefixValue(entry.value);
    if (!prefix) {
      if (problems.size() < kMaxFirewallAliasTableProblems) {
        problems.push_back(LineProblem(entry, lines));
      }
      continue;
    }
    if (!seen.insert(*prefix).second) continue;
    unique.push_back(*prefix);
    if (unique.size() > kMaxFirewallAliasTableValues) {
      return std::unexpected(base::Errorf("source exceeds %d unique IP/CIDR entries",
                                          static_cast<int64_t>(kMaxFirewallAliasTableValues)));
    }
  }
  if (!problems.empty()) {
    if (problems.size() == kMaxFirewallAliasTableProblems) {
      problems.emplace_back("additional invalid entries omitted");
    }
    std::string joined;
    for (const std::string& problem : problems) {
      if (!joined.empty()) joined += "; ";
      joined += problem;
    }
    return std::unexpected(base::Error(joined));
  }
  SortCanonical(unique);
  return unique;
}

std::expected<std::vector<netaddr::Prefix>, base::Error> ReadFirewallAliasPrefixSource(
    const base::Context& ctx, std::string_view url, std::string_view path,
    const RemoteFeedGuard& guard) {
  url = base::TrimSpace(url);
  const std::string file(base::TrimSpace(path));
  if (!url.empty()) {
    auto text = ReadRemoteFeed(ctx, url, kFirewallAliasTableLimit, kFirewallAliasTableTimeout,
                               /*https_only=*/false, guard);
    if (!text) return std::unexpected(text.error());
    return ParseFirewallAliasPrefixTable(*text, TableLineText::kQuoted);
  }
  if (file.empty()) return std::unexpected(base::Error("source must set url or path"));
  // Inspected before the read, so that a file others may not read never has its lines
  // quoted, whatever happens to it meanwhile.
  const TableLineText lines =
      ReadableByOthers(file) ? TableLineText::kQuoted : TableLineText::kLineOnly;
  auto text = ReadLocalFeedFile(file, kFirewallAliasTableLimit);
  if (!text) return std::unexpected(text.error());
  return ParseFirewallAliasPrefixTable(*text, lines);
}

int64_t RoundedTTLSeconds(std::chrono::nanoseconds ttl) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t ns = ttl.count();
  const int64_t whole = ns / kSecond;
  const int64_t rest = ns % kSecond;
  if (rest >= kSecond / 2) return whole + 1;
  if (rest <= -kSecond / 2) return whole - 1;
  return whole;
}

}  // namespace corvane::service
