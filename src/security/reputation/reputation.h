// IP reputation values: one blocked or allowed source (an address or a prefix) parsed into
// its canonical identity and family, and lists of such values read from downloaded text.
// Deciding what a list blocks or allows is left to the firewall and the feed refresh.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "base/text.h"

namespace corvane::reputation {

// One accepted value. Two values are duplicates exactly when their `canonical` texts are
// equal.
struct ReputationEntry {
  std::string raw{};         // the input without leading and trailing white space
  std::string canonical{};   // prefix text "address/length", a single address with /32 or /128
  std::string display{};     // an address as written canonically (zone kept), else canonical
  netaddr::Prefix prefix{};  // the prefix; a single address at full length, no zone
  std::string family{};      // "ipv4", or "ipv6" (also for an IPv4-mapped address)

  bool operator==(const ReputationEntry&) const = default;
};

// One value taken from list text with the 1-based number of its line.
struct ListEntry {
  std::string value{};
  int line = 0;

  bool operator==(const ListEntry&) const = default;
};

// The number of accepted values of each family.
struct FamilyCount {
  int ipv4 = 0;
  int ipv6 = 0;

  bool operator==(const FamilyCount&) const = default;
};

// Parses an IP address or a CIDR prefix. The error is a bare predicate sentence for the
// caller to put its subject in front of: "is required", "must be an IP address or CIDR
// prefix", "CIDR prefix must have host bits set to zero", "must not be a default route",
// "must not be unspecified" or "must not be multicast".
[[nodiscard]] std::expected<ReputationEntry, base::Error> ParseEntry(std::string_view text);

// The values of list text in order: one or more per line separated by ',', '#' starting a
// comment, blank pieces skipped; values are not parsed and not deduplicated.
[[nodiscard]] std::vector<ListEntry> ParseListEntries(std::string_view text);

// The same values as views into `text`, each handed to `fn(value, line)` in order, for a
// reader of large lists that keeps only what it parses.
template <typename Fn>
void ForEachListEntry(std::string_view text, Fn&& fn) {
  int number = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = base::TrimSpace(line);
    while (!line.empty()) {
      const size_t comma = line.find(',');
      const std::string_view value = base::TrimSpace(line.substr(0, comma));
      if (!value.empty()) fn(value, number);
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
}

// Counts the values ParseEntry accepts by family; rejected values are not counted,
// duplicates are counted each time.
[[nodiscard]] FamilyCount FamilyCounts(std::span<const std::string> values);

}  // namespace corvane::reputation
