#include "router/validate/dns/dns_security.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "config/dns_rules.h"
#include "router/validate/detail/indexed_set.h"
#include "router/validate/dns/dns_names.h"
#include "router/validate/lookup.h"
#include "router/validate/names.h"
#include "router/validate/security/remote_feeds.h"

namespace corvane::validate {
namespace {

void AddLocalName(std::vector<DNSLocalName>& names, std::string_view path, std::string_view name,
                  std::string_view domain) {
  if (name.empty()) return;
  names.push_back({std::string(path), std::string(name)});
  if (domain.empty() || name.find('.') != std::string_view::npos) return;
  if (auto qualified = DNSRecordNameForValidation(name, domain, "a"); qualified.has_value()) {
    names.push_back({std::string(path), *qualified});
  }
}

bool LocalRecordType(std::string_view type) {
  return type == "a" || type == "aaaa" || type == "cname" || type == "mx" || type == "srv" ||
         type == "txt";
}

// The entries of one DNS domain list in the form Normalize gives them, for a list that need
// not be normalised: entry i is normalised once by Add(i), in order, and after that given by
// [i] as a view into the list's own text where normalising only trims, or into a copy where
// it changes letters (rare: only those are kept). Nothing is stored per entry, since block
// lists run to hundreds of thousands of entries. The list must outlive it.
class DNSDomainList {
 public:
  explicit DNSDomainList(base::TextsRef list) : list_(list) {}
  DNSDomainList(const DNSDomainList&) = delete;
  DNSDomainList& operator=(const DNSDomainList&) = delete;

  [[nodiscard]] size_t size() const { return list_.size(); }
  // Entry i as written.
  [[nodiscard]] std::string_view Text(size_t i) const { return list_[i]; }
  std::string_view Add(size_t i) {
    const std::string_view entry = list_[i];
    if (auto view = config::NormalizedDNSListDomainView(entry); view.has_value()) return *view;
    return lowered_.emplace(i, config::NormalizeDNSListDomain(entry)).first->second;
  }
  std::string_view operator[](size_t i) const {
    if (!lowered_.empty()) {
      if (auto it = lowered_.find(i); it != lowered_.end()) return it->second;
    }
    return config::NormalizedDNSListDomainView(list_[i]).value_or(std::string_view{});
  }

 private:
  base::TextsRef list_;
  std::unordered_map<size_t, std::string> lowered_;
};

struct ViewHash {
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
// The entries of one list that passed the filter-domain check; the list outlives it.
using DomainSet = detail::IndexedSet<DNSDomainList, ViewHash>;

bool PlainDomainText(std::string_view domain) {
  return std::none_of(domain.begin(), domain.end(), [](char c) { return c == '/' || c == '*'; });
}

// One block list, each entry normalised (Add) as it is read. Returns the entries that passed the
// filter-domain check, for the allow list's exact-duplicate test. Lists run to hundreds of
// thousands of entries, so the text of each is read once: an entry is normalised, judged and
// hashed, its slot in the duplicate set is fetched, and the set and the messages deal with it
// a few entries later, in list order. Paths are built only for messages.
DomainSet CheckBlockList(DNSDomainList& entries, std::string_view list_path,
                         std::string_view duplicate_fragment, const config::Config& normalized,
                         Result& result) {
  DomainSet seen(entries, entries.size());
  if (entries.size() == 0) return seen;
  const std::vector<DNSLocalName> local_names = DNSLocalNamesForBlockChecks(normalized);
  std::vector<std::string_view> trimmed_locals;
  trimmed_locals.reserve(local_names.size());
  for (const DNSLocalName& local : local_names) trimmed_locals.push_back(TrimDomain(local.name));

  struct Judged {
    std::string_view entry;
    uint64_t hash = 0;
    bool valid = false;
  };
  constexpr size_t kLag = 16;
  std::array<Judged, kLag> pending{};
  const auto finish = [&](size_t i) {
    const Judged& judged = pending[i % kLag];
    if (!judged.valid) {
      result.AddError(IndexPath(list_path, i), ValidateDNSFilterDomain(judged.entry).error());
      return;
    }
    if (!seen.Insert(i, judged.entry, judged.hash)) {
      result.AddErrorFragment(IndexPath(list_path, i), duplicate_fragment);
    }
    // Entries are normalised, so already trimmed as the cover test wants them.
    for (size_t l = 0; l < local_names.size(); ++l) {
      if (TrimmedDomainCoversName(trimmed_locals[l], judged.entry)) {
        result.AddErrorMessage(
            base::Sprintf("%s must not block %s", IndexPath(list_path, i), local_names[l].path));
      }
    }
  };
  constexpr size_t kTextAhead = 8;
  for (size_t i = 0; i < entries.size(); ++i) {
    // The entries' texts lie apart on the heap: fetch one a few entries ahead.
    if (i + kTextAhead < entries.size()) __builtin_prefetch(entries.Text(i + kTextAhead).data());
    const std::string_view entry = entries.Add(i);
    Judged judged{.entry = entry, .valid = ValidateDNSFilterDomain(entry).has_value()};
    if (judged.valid) {
      judged.hash = DomainSet::HashOf(entry);
      seen.Prefetch(judged.hash);
    }
    if (i >= kLag) finish(i - kLag);
    pending[i % kLag] = judged;
  }
  for (size_t i = entries.size() - std::min(entries.size(), kLag); i < entries.size(); ++i) {
    finish(i);
  }
  return seen;
}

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
void ValidateDNSAllowedDomains(const std::vector<std::string>& list,
                               const std::optional<DomainSet>& blocked, Result& result) {
  DNSDomainList entries(list);
  DomainSet seen(entries, entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string_view entry = entries.Add(i);
    const std::string path = IndexPath("dns.security.allowed_domains", i);
    if (!result.Check(path, ValidateDNSFilterDomain(entry))) continue;
    if (!seen.Insert(i)) {
      result.AddErrorFragment(path, " duplicates another allowed domain");
    }
    if (blocked.has_value() && blocked->Contains(entry)) {
      result.AddErrorFragment(path, " must not exactly duplicate a blocked domain");
    }
  }
}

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
  // A '/' or '*' always fails the host-name rule too, so the rarer test runs only then.
  base::Status status = ValidateHostname(domain);
  if (!status.has_value() && !PlainDomainText(domain)) {
    return std::unexpected(base::Error("must be a plain domain name"));
  }
  return status;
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
    if (name.has_value()) names.push_back({IndexPath("dns.records", i) + ".name", *name});
  }
  for (size_t i = 0; i < dns.zones.size(); ++i) {
    if (dns.zones[i].domain.empty()) continue;
    names.push_back({IndexPath("dns.zones", i) + ".domain", dns.zones[i].domain});
  }
  return names;
}

void ValidateDNSSecurity(const config::Config& normalized, Result& result) {
  ValidateDNSSecurity(normalized, normalized.dns, result);
}

void ValidateDNSSecurity(const config::Config& normalized, const config::DNSConfig& lists,
                         Result& result) {
  const config::DNSSecurityConfig& security = normalized.dns.security;
  if (security.enabled) {
    ValidateDNSSinkholeAddress(security.sinkhole_address, result);
    if (security.blocked_domains.empty()) {
      result.AddWarningMessage(
          "dns.security.enabled is true but no blocked_domains are configured");
    }
    DNSDomainList entries(lists.security.blocked_domains);
    DomainSet blocked = CheckBlockList(entries, "dns.security.blocked_domains",
                                       " duplicates another blocked domain", normalized, result);
    ValidateDNSAllowedDomains(lists.security.allowed_domains, blocked, result);
    return;
  }
  if (normalized.dns.shield.enabled) {
    ValidateDNSSinkholeAddress(security.sinkhole_address, result);
    ValidateDNSAllowedDomains(lists.security.allowed_domains, std::nullopt, result);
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
  ValidateDNSShield(normalized, normalized.dns, result);
}

void ValidateDNSShield(const config::Config& normalized, const config::DNSConfig& lists,
                       Result& result) {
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
  if (auto interval = config::DNSShieldFeedRefreshInterval(shield.refresh_interval);
      !interval.has_value()) {
    result.AddError("dns.shield.refresh_interval", interval.error());
  }
  if (shield.auto_refresh && shield.feeds.empty()) {
    result.AddWarningMessage("dns.shield.auto_refresh is true but no feeds are configured");
  }
  DNSDomainList entries(lists.shield.managed_blocked_domains);
  (void)CheckBlockList(entries, "dns.shield.managed_blocked_domains",
                       " duplicates another managed blocked domain", normalized, result);
  int enabled = 0;
  CheckShieldFeeds(shield.feeds, result, enabled);
  if (!shield.feeds.empty() && enabled == 0) {
    result.AddWarningMessage("dns.shield has feeds configured but none are enabled");
    if (shield.auto_refresh) {
      result.AddWarningMessage("dns.shield.auto_refresh is true but no feeds are enabled");
    }
  }
}

}  // namespace corvane::validate
