// DNS block-list feed texts: the line grammar of hosts files, dnsmasq "address=/" lines,
// adblock-style "||domain^" filters and plain domain lists, the canonical form of a
// blocked domain, and the combination of several feeds' domains under a cap. Pure; the
// functions are safe from any thread, each object from one at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text_list.h"

namespace corvane::service {

// The longest feed line read; the line reader starts with 64 KiB.
inline constexpr size_t kMaxDNSBlocklistLine = size_t{1} << 20;

// True when `text`, trimmed and without square brackets at its ends, is an IPv4 or IPv6
// address (a zone allowed).
[[nodiscard]] bool LooksLikeIPAddress(std::string_view text);

// The domain in canonical form: trimmed, outer dots removed, lower case, one leading "*."
// and then one leading "||" removed, cut before the first "^", "/", "#" or "?". Nothing
// when it is empty, holds "*", "/" or ":", has no ".", looks like an address, or has a
// label that is empty, longer than 63, starts or ends with "-" or holds anything but
// a-z, 0-9 and "-".
[[nodiscard]] std::optional<std::string> CanonicalDNSBlockDomain(std::string_view text);

// The domain of one feed line (trimmed), first rule deciding: empty, "#", "!" or "[" lines
// and "@@" exceptions give nothing; "address=/d/..." gives d (nothing without the second
// "/"); "||d^$opts" gives d; otherwise the second field when there are two or more and the
// first looks like an address, else the first field; each through CanonicalDNSBlockDomain.
[[nodiscard]] std::optional<std::string> ParseDNSBlocklistLine(std::string_view line);

// One feed's distinct domains, sorted by bytes, as views of one buffer that the list owns
// (so moving the list keeps them valid). Each carries its first sixteen bytes as two
// numbers, so that most comparisons of domains look at no text.
class DNSBlocklistDomains {
 public:
  struct Entry {
    uint64_t high = 0;  // bytes 0 to 7, the first one highest, zero past the end
    uint64_t low = 0;   // bytes 8 to 15 likewise
    std::string_view domain;
  };
  // The entry of `domain`, viewing it. The keys order domains by their bytes only when
  // they hold no NUL byte, as accepted domains never do.
  [[nodiscard]] static Entry Keyed(std::string_view domain);

  DNSBlocklistDomains() = default;
  // `entries`: sorted, each domain once, their views into `buffer`.
  DNSBlocklistDomains(std::unique_ptr<char[]> buffer, std::vector<Entry> entries)
      : buffer_(std::move(buffer)), entries_(std::move(entries)) {}

  [[nodiscard]] std::span<const Entry> Entries() const { return entries_; }
  [[nodiscard]] size_t size() const { return entries_.size(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] std::vector<std::string> Strings() const;

 private:
  std::unique_ptr<char[]> buffer_;
  std::vector<Entry> entries_;
};

// Every accepted domain of a feed once. Lines end at "\n", a "\r" before it dropped; a
// line over 1 MiB fails the whole feed with the line reader's error ("line longer than
// 1048576 bytes").
[[nodiscard]] std::expected<DNSBlocklistDomains, base::Error> ParseDNSBlocklistDomains(
    std::string_view text);

// The combined list of several feeds' domains, fed one feed after the other, holding at
// most `cap` distinct ones. Keeps every feed given until it is spent.
class DNSBlocklistCombiner {
 public:
  explicit DNSBlocklistCombiner(size_t cap) : cap_(cap) {}

  // Adds one feed's domains in their sorted order, counting each one looked at in
  // `counted`. False when a domain would take the list past the cap: the feed's additions
  // are taken back out (still seen, so a later feed does not bring them in) and its
  // remaining domains are not looked at. Costs the feed's size plus the domains seen so
  // far.
  [[nodiscard]] bool Add(DNSBlocklistDomains domains, int64_t& counted);
  // The combined list, sorted by bytes; the combiner is spent.
  [[nodiscard]] base::TextList Take();

 private:
  struct Seen {
    const DNSBlocklistDomains::Entry* entry;  // in one of feeds_
    bool combined = false;                    // false: seen in a feed that went over the cap
  };
  size_t cap_;
  size_t combined_ = 0;
  std::vector<Seen> seen_;  // sorted by domain, each once
  std::vector<DNSBlocklistDomains> feeds_;
};

}  // namespace corvane::service
