// Rule counters of the live table: the kind and object id that a rule's comment names,
// and the counted rules of an `nft -j list table` listing. Running nft is the applier's
// (apply.h); what the kinds mean is left to the report and the security readers.
#pragma once

#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "observability/metrics/rule_counter.h"

namespace corvane::nft {

// A comment's kind (one of metrics::kKind...) and the object id cut from it.
struct CounterClass {
  std::string_view kind;
  std::string id;  // empty for the fallback kinds
  bool operator==(const CounterClass&) const = default;
};

// Classifies a rule comment by its leading words: the first matching prefix ("rule ",
// "wan-privacy ", "allow port-forward-reflection ", ...; case-sensitive, each with its
// trailing blank) gives the kind and, trimmed, the rest as id; otherwise a comment holding
// "WAN inbound policy", "LAN to WAN policy" or "profile " gives a default or profile kind,
// any other text "system_rule" and a blank one "unknown". Surrounding white space is
// ignored. Pure.
//   ClassifyCounter("  rule ssh-admin ") == {"firewall_rule", "ssh-admin"}
[[nodiscard]] CounterClass ClassifyCounter(std::string_view comment);

// The counted rules of a JSON listing, in listing order: every rule object with a comment
// or a non-zero counter, classified by its comment (an expression's comment replaces the
// rule's). Empty (not an error) for a listing without rules. A malformed listing fails
// whole: "parse nftables json: ...", "parse nftables rule: ...", "parse nftables counter:
// ..." or "parse nftables comment: ...". Pure.
[[nodiscard]] std::expected<std::vector<metrics::RuleCounter>, base::Error> ParseCounters(
    std::string_view listing);

namespace detail {
[[nodiscard]] std::expected<std::vector<metrics::RuleCounter>, base::Error> ParseCountersInPlace(
    const std::string& listing);
}  // namespace detail

// The same for a listing held in a std::string (nft's output), parsed without a copy when
// the string's spare capacity holds json::Document::kPadding bytes.
template <typename S>
requires std::same_as<S, std::string>
[[nodiscard]] std::expected<std::vector<metrics::RuleCounter>, base::Error> ParseCounters(
    const S& listing) {
  return detail::ParseCountersInPlace(listing);
}

}  // namespace corvane::nft
