/*
 * Checks the DNS filtering settings: sinkhole address, block list and allow list under
 * dns.security, and managed list and feeds under dns.shield. ValidateDNSSecurity picks its path
 * from the enabled flags of both sections, while ValidateDNSShield looks at the shield section
 * alone. Both send their block lists through CheckBlockList, which reports malformed and repeated
 * entries and those that would block a name from DNSLocalNamesForBlockChecks. It returns the
 * accepted entries as a DomainViews set, which the allow-list check of dns.security then searches.
 */
#include "router/validate/dns_security.h"

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "router/config/dns_rules.h"
#include "router/validate/dns_names.h"
#include "router/validate/lookup.h"
#include "router/validate/names.h"
#include "router/validate/remote_feeds.h"

namespace corvane::validate {
namespace {

// Adds the name as written and, when it has no dot and a local domain is set, also the form
// DNSRecordNameForValidation makes of the two. Both entries carry the same path, so a message
// points at the same setting whichever form matched. If the second form cannot be built, the
// written one stays.
void AddLocalName(std::vector<DNSLocalName>& names, std::string_view path, std::string_view name,
                  std::string_view domain) {
  if (name.empty()) return;
  names.push_back({std::string(path), std::string(name)});
  if (domain.empty() || name.find('.') != std::string_view::npos) return;
  if (auto qualified = DNSRecordNameForValidation(name, domain, "a"); qualified.has_value()) {
    names.push_back({std::string(path), *qualified});
  }
}

// Expects a type that NormalizeDNSRecordType has already treated, as the comparison is with
// lower-case words.
bool LocalRecordType(std::string_view type) {
  return type == "a" || type == "aaaa" || type == "cname" || type == "mx" || type == "srv" ||
         type == "txt";
}

// One block list. Returns the entries that passed the filter-domain check, for the allow
// list's exact-duplicate test.
// A set of views into the document's own lists, which outlive the checks: open addressing
// in one array, since block lists run to hundreds of thousands of entries.
class DomainViews {
 public:
  // Makes the slot count a power of two, at least 16 and at least 2n, so that Find can wrap with a
  // bit mask: n = 100 gives 256. It wipes the slots but leaves count_ alone, so call it on an
  // empty set, or save the entries first as Grow does.
  void Reserve(size_t n) {
    size_t size = 16;
    while (size < 2 * n) size *= 2;
    slots_.assign(size, std::string_view{});
    used_.assign(size, false);
  }
  // False when `text` was already present.
  bool Insert(std::string_view text) {
    // Growing before the table gets more than half full keeps free slots, without which the search
    // in Find might not end. It also covers a set that was never reserved: 2 * 1 exceeds 0 slots,
    // so Grow runs before Find computes a mask.
    if (2 * (count_ + 1) > slots_.size()) Grow();
    const size_t at = Find(text);
    if (used_[at]) return false;
    used_[at] = true;
    slots_[at] = text;
    ++count_;
    return true;
  }
  [[nodiscard]] bool Contains(std::string_view text) const {
    // A set without slots must not reach Find, where size() - 1 would wrap around. CheckBlockList
    // returns such a set for an empty list.
    return !slots_.empty() && used_[Find(text)];
  }

 private:
  // The slot holding `text`, or the free slot where it belongs.
  [[nodiscard]] size_t Find(std::string_view text) const {
    // Linear probing: with 16 slots the mask is 15, so a hash of 35 starts at slot 3, then tries
    // 4, 5 and so on, going from 15 back to 0. It stops at the same text or at the first free
    // slot.
    const size_t mask = slots_.size() - 1;
    size_t i = std::hash<std::string_view>{}(text)&mask;
    while (used_[i] && slots_[i] != text) i = (i + 1) & mask;
    return i;
  }
  // A slot position depends on the table size, so each entry has to be inserted again after
  // resizing. With 8 entries in 16 slots, a ninth leads to Reserve(18) and 64 slots, and the
  // re-insertion cannot trigger another Grow.
  void Grow() {
    std::vector<std::string_view> old;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (used_[i]) old.push_back(slots_[i]);
    }
    Reserve(std::max<size_t>(16, 2 * (count_ + 1)));
    // Insert counts the entries again, so the old count must go first.
    count_ = 0;
    for (std::string_view text : old) Insert(text);
  }

  std::vector<std::string_view> slots_;
  // Occupancy is kept apart from the text because a free slot's default view compares equal to an
  // empty string.
  std::vector<bool> used_;
  size_t count_ = 0;
};

// One block list. Returns the entries that passed the filter-domain check, for the allow
// list's exact-duplicate test. Paths are built only for messages: lists run long.
DomainViews CheckBlockList(const std::vector<std::string>& entries, std::string_view list_path,
                           std::string_view duplicate_fragment, const config::Config& normalized,
                           Result& result) {
  DomainViews seen;
  if (entries.empty()) return seen;
  // Reserving for the full list means that no Insert in the loop below has to grow the table.
  seen.Reserve(entries.size());
  // Collected once for the list, and only after the empty-list return, since every accepted entry
  // is compared with all of these names.
  const std::vector<DNSLocalName> local_names = DNSLocalNamesForBlockChecks(normalized);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto status = ValidateDNSFilterDomain(entries[i]); !status.has_value()) {
      result.AddError(IndexPath(list_path, i), status.error());
      // A malformed entry is neither remembered as seen nor compared with the local names.
      continue;
    }
    // A repeated entry is not skipped: it still goes through the local-name test and can collect
    // both kinds of error.
    if (!seen.Insert(entries[i])) {
      result.AddErrorFragment(IndexPath(list_path, i), duplicate_fragment);
    }
    for (const DNSLocalName& local : local_names) {
      if (DomainCoversName(local.name, entries[i])) {
        result.AddErrorMessage(
            base::Sprintf("%s must not block %s", IndexPath(list_path, i), local.path));
      }
    }
  }
  return seen;
}

// An empty address counts as not set. The branches exclude one another, so one message at most
// results: ff02::1 gets the IPv6 text, and the multicast text is left for IPv4 addresses such as
// 224.0.0.1.
void ValidateDNSSinkholeAddress(std::string_view text, Result& result) {
  if (text.empty()) return;
  auto addr = netaddr::ParseAddr(text);
  if (!addr.has_value()) {
    result.AddErrorMessage("dns.security.sinkhole_address must be a valid IP address");
  } else if (addr->Is6()) {
    result.AddErrorMessage("dns.security.sinkhole_address IPv6 sinkholes are not supported yet");
  } else if (addr->IsMulticast()) {
    result.AddErrorMessage("dns.security.sinkhole_address must not be multicast");
  }
}

// `blocked` is absent when the block list is not in force.
void ValidateDNSAllowedDomains(const std::vector<std::string>& entries,
                               const std::optional<DomainViews>& blocked, Result& result) {
  IdSet seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = IndexPath("dns.security.allowed_domains", i);
    if (!result.Check(path, ValidateDNSFilterDomain(entries[i]))) continue;
    if (!seen.insert(entries[i]).second) {
      result.AddErrorFragment(path, " duplicates another allowed domain");
    }
    if (blocked.has_value() && blocked->Contains(entries[i])) {
      result.AddErrorFragment(path, " must not exactly duplicate a blocked domain");
    }
  }
}

// Adds to `enabled` without resetting it, so the caller must start it at zero. Ids of disabled
// feeds are checked and take part in the duplicate test.
void CheckShieldFeeds(const std::vector<config::DNSBlocklistFeed>& feeds, Result& result,
                      int& enabled) {
  IdSet ids;
  for (size_t i = 0; i < feeds.size(); ++i) {
    const config::DNSBlocklistFeed& feed = feeds[i];
    const std::string path = IndexPath("dns.shield.feeds", i);
    if (feed.id.empty()) {
      result.AddErrorFragment(path, ".id is required");
    } else if (result.Check(path + ".id", ValidateID(feed.id)) && !ids.insert(feed.id).second) {
      result.AddErrorFragment(path, ".id duplicates another DNS shield feed");
    }
    if (!feed.enabled) continue;
    ++enabled;
    // The two emptiness flags are equal when both fields are empty or both are set, which are
    // exactly the two forbidden cases.
    if (feed.url.empty() == feed.path.empty()) {
      result.AddErrorFragment(path, " must set exactly one of url or path when enabled");
    } else if (!feed.url.empty()) {
      result.Check(path + ".url", ValidateDNSShieldFeedURL(feed.url));
    }
  }
}

}  // namespace

base::Status ValidateDNSFilterDomain(std::string_view domain) {
  if (domain.empty()) return std::unexpected(base::Error("is required"));
  // Tested before ValidateHostname so that "*.example.com" or "example.com/ads" gets a message
  // about the form of the entry.
  if (domain.find_first_of("/*") != std::string_view::npos) {
    return std::unexpected(base::Error("must be a plain domain name"));
  }
  return ValidateHostname(domain);
}

std::vector<DNSLocalName> DNSLocalNamesForBlockChecks(const config::Config& normalized) {
  const config::DNSConfig& dns = normalized.dns;
  std::vector<DNSLocalName> names;
  AddLocalName(names, "the local DNS domain", dns.domain, dns.domain);
  for (size_t i = 0; i < dns.hosts.size(); ++i) {
    AddLocalName(names, IndexPath("dns.hosts", i) + ".hostname", dns.hosts[i].hostname, dns.domain);
  }
  for (size_t i = 0; i < dns.records.size(); ++i) {
    const std::string type = config::NormalizeDNSRecordType(dns.records[i].type);
    if (!LocalRecordType(type)) continue;
    auto name = DNSRecordNameForValidation(dns.records[i].name, dns.domain, type);
    // A record whose name cannot be built is left out without a message, as this function only
    // collects names.
    if (name.has_value()) names.push_back({IndexPath("dns.records", i) + ".name", *name});
  }
  for (size_t i = 0; i < dns.zones.size(); ++i) {
    if (dns.zones[i].domain.empty()) continue;
    names.push_back({IndexPath("dns.zones", i) + ".domain", dns.zones[i].domain});
  }
  return names;
}

void ValidateDNSSecurity(const config::Config& normalized, Result& result) {
  const config::DNSSecurityConfig& security = normalized.dns.security;
  if (security.enabled) {
    ValidateDNSSinkholeAddress(security.sinkhole_address, result);
    if (security.blocked_domains.empty()) {
      result.AddWarningMessage(
          "dns.security.enabled is true but no blocked_domains are configured");
    }
    // For an empty list this is an empty set and not an absent one, so the allow-list check still
    // runs its lookup and finds nothing.
    DomainViews blocked = CheckBlockList(security.blocked_domains, "dns.security.blocked_domains",
                                         " duplicates another blocked domain", normalized, result);
    ValidateDNSAllowedDomains(security.allowed_domains, blocked, result);
    return;
  }
  // With only the shield on, the sinkhole address and the allow list are still checked. The manual
  // block list is not in force, hence nullopt and no conflict test against it.
  if (normalized.dns.shield.enabled) {
    ValidateDNSSinkholeAddress(security.sinkhole_address, result);
    ValidateDNSAllowedDomains(security.allowed_domains, std::nullopt, result);
    if (!security.blocked_domains.empty()) {
      result.AddWarningMessage(
          "dns.security.blocked_domains are ignored unless dns.security.enabled is true");
    }
    return;
  }
  if (!security.sinkhole_address.empty() || !security.blocked_domains.empty() ||
      !security.allowed_domains.empty()) {
    result.AddWarningMessage("dns.security fields are ignored unless dns.security.enabled is true");
  }
}

void ValidateDNSShield(const config::Config& normalized, Result& result) {
  const config::DNSShieldConfig& shield = normalized.dns.shield;
  if (!shield.enabled) {
    if (!shield.managed_blocked_domains.empty() || !shield.feeds.empty() || shield.auto_refresh ||
        !shield.refresh_interval.empty()) {
      result.AddWarningMessage("dns.shield fields are ignored unless dns.shield.enabled is true");
    }
    return;
  }
  if (!shield.block_ads && !shield.block_telemetry && shield.managed_blocked_domains.empty() &&
      shield.feeds.empty()) {
    result.AddWarningMessage(
        "dns.shield.enabled is true but no categories, feeds, or managed domains are configured");
  }
  // Called for an empty text too, so DNSShieldFeedRefreshInterval decides what an unset interval
  // means.
  if (auto interval = config::DNSShieldFeedRefreshInterval(shield.refresh_interval);
      !interval.has_value()) {
    result.AddError("dns.shield.refresh_interval", interval.error());
  }
  if (shield.auto_refresh && shield.feeds.empty()) {
    result.AddWarningMessage("dns.shield.auto_refresh is true but no feeds are configured");
  }
  (void)CheckBlockList(shield.managed_blocked_domains, "dns.shield.managed_blocked_domains",
                       " duplicates another managed blocked domain", normalized, result);
  int enabled = 0;
  CheckShieldFeeds(shield.feeds, result, enabled);
  // Requiring a non-empty list keeps this apart from the earlier auto_refresh warning: no feeds at
  // all gives that one, feeds that are all disabled give these.
  if (!shield.feeds.empty() && enabled == 0) {
    result.AddWarningMessage("dns.shield has feeds configured but none are enabled");
    if (shield.auto_refresh) {
      result.AddWarningMessage("dns.shield.auto_refresh is true but no feeds are enabled");
    }
  }
}

}  // namespace corvane::validate
