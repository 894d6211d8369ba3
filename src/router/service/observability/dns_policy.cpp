/*
 * Decides whether DNS filtering blocks a queried name and marks query log entries with the
 * verdict. Block and allow lists become hash sets of normal-form domains, held in a policy with
 * the sinkhole answer; a queried name is brought to the same form and looked up whole and by its
 * parent suffixes, allowed set first. A set's slots point into text owned by the set or by the
 * caller's lists, so indexing comes after the last change to that text, and borrowed lists must
 * stay as they are while the set lives.
 */
#include "router/service/observability/dns_policy.h"

#include <climits>
#include <functional>
#include <utility>

#include "base/file.h"

#include "base/text.h"
#include "config/config.h"
#include "config/dns_rules.h"
#include "config/normalize.h"

namespace corvane::service {
namespace {

constexpr std::string_view kDefaultSinkhole = "0.0.0.0";

}  // namespace

// White space goes first, then dots: " .Example.COM. " gives "example.com", but a space that only
// the dots hid stays, so "example.com ." gives "example.com ".
std::string DNSDomainNormalForm(std::string_view text) {
  return base::AsciiLower(base::TrimDots(base::TrimSpace(text)));
}

bool DomainMatches(std::string_view normal_name, std::string_view domain) {
  const std::string normal = DNSDomainNormalForm(domain);
  if (normal.empty()) return false;
  if (normal_name == normal) return true;
  // The size test keeps the index in range and the dot keeps the match on a label boundary: for
  // "ads.example.com" and "example.com" it is at 15 - 11 - 1 = 3, while "badexample.com" has a 'd'
  // at 2.
  return normal_name.size() > normal.size() && normal_name.ends_with(normal) &&
         normal_name[normal_name.size() - normal.size() - 1] == '.';
}

DNSDomainSet::DNSDomainSet(std::vector<std::string> domains) : domains_(std::move(domains)) {
  for (std::string& domain : domains_) {
    // Lists Normalize has given are in normal form already; only the others are rewritten.
    if (auto view = config::NormalizedDNSListDomainView(domain); !view || *view != domain) {
      domain = DNSDomainNormalForm(domain);
    }
  }
  // Comes last, as the slots point into these strings: rewriting one afterwards would leave its
  // slot on stale text.
  Index();
}

DNSDomainSet DNSDomainSet::OfLists(std::vector<std::string> owned,
                                   const std::vector<base::TextsRef>& lists) {
  DNSDomainSet out;
  // config::UniqueSortedDomains takes each entry's domain name, then the constructor its
  // normal form; an entry whose name is a view of itself (ASCII, no upper case) and its own
  // normal form needs neither copy.
  std::vector<std::string_view> borrowed;
  size_t total = owned.size();
  for (const base::TextsRef& list : lists) total += list.size();
  borrowed.reserve(total);
  // Copied list entries can push this past its reserve and move the strings; no slot points at
  // them before Index runs.
  out.domains_.reserve(owned.size());
  auto own = [&out](std::string_view entry) {
    std::string domain = config::NormalizeDNSListDomain(entry);
    if (domain.empty()) return;
    if (auto view = config::NormalizedDNSListDomainView(domain); !view || *view != domain) {
      domain = DNSDomainNormalForm(domain);
    }
    out.domains_.push_back(std::move(domain));
  };
  for (const std::string& entry : owned) own(entry);
  for (const base::TextsRef& list : lists) {
    for (std::string_view entry : list) {
      auto view = config::NormalizedDNSListDomainView(entry);
      if (!view) {
        own(entry);
        continue;
      }
      if (view->empty()) continue;
      // Only a name that a second pass leaves alone may be borrowed; any other has to be
      // rewritten, and so needs a string of its own.
      if (auto again = config::NormalizedDNSListDomainView(*view); again && *again == *view) {
        borrowed.push_back(*view);
      } else {
        own(entry);
      }
    }
  }
  out.Index(borrowed);
  return out;
}

// Moving the owned strings' buffer keeps every slot's text where it is.
DNSDomainSet::DNSDomainSet(DNSDomainSet&& other) noexcept
    : domains_(std::move(other.domains_)),
      slots_(std::move(other.slots_)),
      size_(std::exchange(other.size_, 0)) {}

DNSDomainSet& DNSDomainSet::operator=(DNSDomainSet&& other) noexcept {
  domains_ = std::move(other.domains_);
  slots_ = std::move(other.slots_);
  size_ = std::exchange(other.size_, 0);
  return *this;
}

DNSDomainSet& DNSDomainSet::operator=(const DNSDomainSet& other) {
  // The copy is made in full through Members(), so it owns all its text, and only then moved in;
  // if making it throws, this set is unchanged.
  if (this != &other) *this = DNSDomainSet(other);
  return *this;
}

namespace {

// Insert and Contains take the low bits as the first slot and the upper 32 as the tag. Where
// size_t has 32 bits every tag is zero, and the text comparison alone decides.
uint64_t DomainHash(std::string_view domain) {
  return static_cast<uint64_t>(std::hash<std::string_view>{}(domain));
}

}  // namespace

void DNSDomainSet::Index(const std::vector<std::string_view>& borrowed) {
  // Grows to the smallest power of two, from 16 up, that is at least twice the entries: 8 domains
  // get 16 slots, 9 get 32. The free half is what ends a probe for an absent domain.
  size_t want = 16;
  while (want < 2 * (domains_.size() + borrowed.size())) want *= 2;
  slots_.assign(want, Slot{});
  size_ = 0;
  for (const std::string& domain : domains_) {
    if (!domain.empty()) Insert(domain);
  }
  for (std::string_view domain : borrowed) {
    if (!domain.empty()) Insert(domain);
  }
  if (size_ == 0) slots_.clear();
}

void DNSDomainSet::Insert(std::string_view domain) {
  const uint64_t hash = DomainHash(domain);
  const auto tag = static_cast<uint32_t>(hash >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.data == nullptr) {
      slot = {domain.data(), static_cast<uint32_t>(domain.size()), tag};
      ++size_;
      return;
    }
    // A duplicate is dropped uncounted, so Size() is the number of distinct domains.
    if (slot.tag == tag && std::string_view(slot.data, slot.size) == domain) return;
  }
}

std::vector<std::string> DNSDomainSet::Members() const {
  std::vector<std::string> out;
  out.reserve(size_);
  for (const Slot& slot : slots_) {
    if (slot.data != nullptr) out.emplace_back(slot.data, slot.size);
  }
  return out;
}

bool DNSDomainSet::Contains(std::string_view normal_domain) const {
  if (slots_.empty() || normal_domain.empty()) return false;
  const uint64_t hash = DomainHash(normal_domain);
  const auto tag = static_cast<uint32_t>(hash >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    // Insert takes the first free slot on this same path and members are not removed singly, so a
    // free slot proves the domain absent.
    if (slot.data == nullptr) return false;
    if (slot.tag == tag && std::string_view(slot.data, slot.size) == normal_domain) return true;
  }
}

bool DNSDomainSet::MatchesName(std::string_view normal_name) const {
  if (normal_name.empty() || size_ == 0) return false;
  // The name itself, then every suffix after a dot: exactly the domains DomainMatches
  // accepts, since members never begin with a dot.
  if (Contains(normal_name)) return true;
  // "a.b.example.com" asks for itself, then "b.example.com", "example.com" and "com": four lookups
  // at most, whatever the set's size.
  for (size_t dot = normal_name.find('.'); dot != std::string_view::npos;
       dot = normal_name.find('.', dot + 1)) {
    if (Contains(normal_name.substr(dot + 1))) return true;
  }
  return false;
}

bool DNSQueryBlocked(std::string_view name, const DNSDomainSet& blocked,
                     const DNSDomainSet& allowed) {
  const std::string normal = DNSDomainNormalForm(name);
  if (normal.empty()) return false;
  // Asked first, so an allowed parent beats a more specific block: with "example.com" allowed and
  // "ads.example.com" blocked, "ads.example.com" passes.
  if (allowed.MatchesName(normal)) return false;
  return blocked.MatchesName(normal);
}

DNSQueryPolicy::DNSQueryPolicy(const config::DNSConfig& normal) {
  if (!normal.security.enabled && !normal.shield.enabled) return;
  blocked_ = DNSDomainSet(config::EffectiveDNSBlockedDomains(normal));
  // Leaving early keeps filtering_ false and the sinkhole answer empty, so callers ask Filtering()
  // first.
  if (blocked_.Empty()) return;
  allowed_ = DNSDomainSet(config::UniqueSortedDomains(normal.security.allowed_domains));
  sinkhole_ = normal.security.sinkhole_address.empty() ? std::string(kDefaultSinkhole)
                                                       : normal.security.sinkhole_address;
  filtering_ = true;
}

DNSQueryPolicy DNSQueryPolicy::Borrowing(const config::DNSConfig& normal) {
  // The constructor's policy, the effective blocked domains of
  // config::EffectiveDNSBlockedDomains read from the lists in place.
  DNSQueryPolicy out;
  if (!normal.security.enabled && !normal.shield.enabled) return out;
  std::vector<base::TextsRef> lists;
  // Each list counts only while its own section is on; the allowed domains below are taken
  // whichever of the two is on.
  if (normal.security.enabled) lists.emplace_back(normal.security.blocked_domains);
  if (normal.shield.enabled) lists.emplace_back(normal.shield.managed_blocked_domains);
  out.blocked_ =
      DNSDomainSet::OfLists(config::DNSShieldBuiltinBlockedDomains(normal.shield), lists);
  if (out.blocked_.Empty()) return out;
  out.allowed_ = DNSDomainSet::OfLists({}, {normal.security.allowed_domains});
  out.sinkhole_ = normal.security.sinkhole_address.empty() ? std::string(kDefaultSinkhole)
                                                           : normal.security.sinkhole_address;
  out.filtering_ = true;
  return out;
}

std::vector<dnsmasq::QueryLogEntry> AnnotateDNSQueries(std::vector<dnsmasq::QueryLogEntry> entries,
                                                       const DNSQueryPolicy& policy) {
  if (!policy.Filtering()) return entries;
  for (dnsmasq::QueryLogEntry& entry : entries) {
    if (!policy.Blocked(entry.name)) continue;
    entry.action = "blocked";
    entry.result = "blocked";
    if (entry.answer.empty()) entry.answer = policy.SinkholeAnswer();
  }
  return entries;
}

std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> ReadDNSQueries(
    dnsmasq::QueryLogReader& reader, const base::Context& ctx, int64_t limit) {
  // The reader maps every limit outside 1..500 to 500; one beyond int keeps that meaning.
  const int bounded = limit < INT_MIN || limit > INT_MAX ? 0 : static_cast<int>(limit);
  // `bounded` is 0 for a limit beyond int, as a plain cast could land in range: 4294967297 would
  // become 1.
  auto listed = reader.ListQueries(ctx, bounded);
  if (!listed) {
    // dnsmasq creates its log with the first query it logs.
    if (base::Is(listed.error(), base::kNotExist)) return std::vector<dnsmasq::QueryLogEntry>{};
    return std::unexpected(listed.error());
  }
  return std::move(*listed);
}

std::vector<dnsmasq::QueryLogEntry> AnnotateDNSQueryPolicy(
    std::vector<dnsmasq::QueryLogEntry> entries, const config::Config& cfg) {
  // Tested on the configuration as given, before the cost of a normalised copy.
  if (entries.empty() || (!cfg.dns.security.enabled && !cfg.dns.shield.enabled)) {
    // Normalising never switches a section on, so an off one is off in the normal form too.
    return entries;
  }
  const config::Config normal = config::Normalize(cfg);
  // `normal` outlives the policy, whose sets may view its lists rather than copy them.
  return AnnotateDNSQueries(std::move(entries), DNSQueryPolicy::Borrowing(normal.dns));
}

}  // namespace corvane::service
