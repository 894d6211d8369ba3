// Whether the router's DNS filtering blocks a queried name, and the query log annotated with
// that verdict. The domain sets are built once per listing or collection and each lookup
// tests the name and its parent domains, so a query costs O(labels) whatever the length of
// the block list. Pure functions and immutable values; safe from any thread. Reading the
// query log is left to Observability::ListDNSQueries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text_list.h"
#include "dhcpdns/dnsmasq/query_log.h"

namespace corvane::config {
struct Config;
struct DNSConfig;
}  // namespace corvane::config

namespace corvane::service {

// A domain or name trimmed of white space, then of leading and trailing dots, lower-cased.
[[nodiscard]] std::string DNSDomainNormalForm(std::string_view text);

// True when `domain` in normal form is not empty and is `normal_name` or one of its parent
// domains at any depth: "example.com" matches "ads.example.com" but not "badexample.com".
[[nodiscard]] bool DomainMatches(std::string_view normal_name, std::string_view domain);

// A set of domains in normal form; blank entries are dropped. Lookups take views, so the
// set can be asked about every suffix of a name without copying it.
class DNSDomainSet {
 public:
  DNSDomainSet() = default;
  // `domains` each brought to normal form (a no-op for lists Normalize has given).
  explicit DNSDomainSet(std::vector<std::string> domains);
  // The set DNSDomainSet(config::UniqueSortedDomains(`owned` and the entries of `lists`))
  // holds, built without that sorted copy: an entry of `lists` already in normal form is
  // a view into its list, so the lists must outlive the set unchanged. Copies own theirs.
  [[nodiscard]] static DNSDomainSet OfLists(std::vector<std::string> owned,
                                            const std::vector<base::TextsRef>& lists);
  DNSDomainSet(const DNSDomainSet& other) : DNSDomainSet(other.Members()) {}
  DNSDomainSet& operator=(const DNSDomainSet& other);
  DNSDomainSet(DNSDomainSet&& other) noexcept;
  DNSDomainSet& operator=(DNSDomainSet&& other) noexcept;
  ~DNSDomainSet() = default;

  [[nodiscard]] bool Contains(std::string_view normal_domain) const;
  // True when the set holds the name (in normal form) or one of its parent domains.
  [[nodiscard]] bool MatchesName(std::string_view normal_name) const;
  [[nodiscard]] bool Empty() const { return size_ == 0; }
  [[nodiscard]] size_t Size() const { return size_; }

 private:
  void Index(const std::vector<std::string_view>& borrowed = {});
  // One member: its text, with the top half of its hash, which spares reading the text on
  // nearly every probe that does not match. A null `data` is a free slot.
  struct Slot {
    const char* data = nullptr;
    uint32_t size = 0;
    uint32_t tag = 0;
  };
  void Insert(std::string_view domain);
  [[nodiscard]] std::vector<std::string> Members() const;

  std::vector<std::string> domains_;  // owns what the slots point into, unless borrowed
  // Open addressing, at most half full: a list of hundreds of thousands of domains is
  // indexed without a node per entry. The size is a power of two, or zero when empty.
  std::vector<Slot> slots_;
  size_t size_ = 0;
};

// The name in normal form is blocked: not empty, matched by no allowed domain (allowed ones
// win) and matched by a blocked one.
[[nodiscard]] bool DNSQueryBlocked(std::string_view name, const DNSDomainSet& blocked,
                                   const DNSDomainSet& allowed);

// The DNS filtering of one normalised configuration, built once: the effective blocked
// domains (config::EffectiveDNSBlockedDomains, computed here and nowhere per query), the
// allowed domains of DNS security (also when only the shield is on) and the answer a
// blocked query is given.
class DNSQueryPolicy {
 public:
  // `normal` is a normalised configuration's DNS section.
  explicit DNSQueryPolicy(const config::DNSConfig& normal);
  // The same policy, its domain sets holding views into the lists of `normal`
  // (DNSDomainSet::OfLists), which must outlive it unchanged: for a policy kept beside the
  // configuration it was built from.
  [[nodiscard]] static DNSQueryPolicy Borrowing(const config::DNSConfig& normal);

  // DNS security or the shield is on and blocks at least one domain.
  [[nodiscard]] bool Filtering() const { return filtering_; }
  [[nodiscard]] bool Blocked(std::string_view name) const {
    return filtering_ && DNSQueryBlocked(name, blocked_, allowed_);
  }
  // dns.security.sinkhole_address, or "0.0.0.0" when none is set.
  [[nodiscard]] const std::string& SinkholeAnswer() const { return sinkhole_; }
  [[nodiscard]] const DNSDomainSet& BlockedDomains() const { return blocked_; }
  [[nodiscard]] const DNSDomainSet& AllowedDomains() const { return allowed_; }

 private:
  DNSQueryPolicy() = default;
  bool filtering_ = false;
  DNSDomainSet blocked_;
  DNSDomainSet allowed_;
  std::string sinkhole_;
};

// A copy of `entries` in which every query the policy blocks reads action and result
// "blocked" and, when it was logged without an answer, the sinkhole answer.
[[nodiscard]] std::vector<dnsmasq::QueryLogEntry> AnnotateDNSQueries(
    std::vector<dnsmasq::QueryLogEntry> entries, const DNSQueryPolicy& policy);

// The reader's queries for `limit` (1..500, else 500); an empty list while the log does not
// exist yet (the reader's error wraps base::kNotExist). Any other error as it is.
[[nodiscard]] std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> ReadDNSQueries(
    dnsmasq::QueryLogReader& reader, const base::Context& ctx, int64_t limit);

// AnnotateDNSQueries with the policy of `cfg` (normalised here first); the entries unchanged
// when the list is empty or neither DNS security nor the shield is on.
[[nodiscard]] std::vector<dnsmasq::QueryLogEntry> AnnotateDNSQueryPolicy(
    std::vector<dnsmasq::QueryLogEntry> entries, const config::Config& cfg);

}  // namespace corvane::service
