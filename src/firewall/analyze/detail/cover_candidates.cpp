/*
 * Narrows down which earlier rules might cover a later one, so that the full cover test need not
 * run on every pair. Add files a rule under its destination, and For looks up a later rule's
 * destination and returns candidate indexes in ascending order. A candidate agrees on the
 * destination at most, so MatchesCover still has to decide. The maps keep pointers to the added
 * rules and their selectors, which must stay in place while they are used.
 */
#include "firewall/analyze/detail/cover_candidates.h"

#include <algorithm>
#include <functional>

namespace corvane::analyze::detail {
namespace {

// The separators keep the lists ab, c and a, bc from producing the same text.
void AppendList(std::string& out, const std::vector<std::string>& words) {
  for (const std::string& word : words) out.append(word).push_back('\x1f');
  out.push_back('\x1e');
}

void AppendInterfaces(std::string& out, const InterfaceSet& set) {
  out.push_back(set.any ? 'A' : 'N');
  AppendList(out, set.names);
  AppendList(out, set.unknown);
}

// A selector's packets follow from its flag and its entries' text: the prefixes are parsed
// from that text.
void AppendSelector(std::string& out, const Selector& selector) {
  out.push_back(selector.any ? 'A' : 'N');
  out.append(selector.raw).push_back('\x1e');
}

// Every part of a rule the cover test reads when the rule is the earlier one.
std::string Kind(const NormalizedRule& rule) {
  // Direction is not part of this text, so rules differing only there count as alike; one object
  // must hold a single direction.
  std::string out = rule.schedule;
  out.push_back('\x1e');
  AppendList(out, rule.protocols);
  out.push_back(rule.ports.any ? 'A' : 'N');
  for (const PortRange& range : rule.ports.ranges) {
    out.append(std::to_string(range.start)).push_back('-');
    out.append(std::to_string(range.end)).push_back(',');
  }
  out.push_back('\x1e');
  AppendInterfaces(out, rule.input_interface);
  AppendInterfaces(out, rule.output_interface);
  AppendSelector(out, *rule.source);
  AppendSelector(out, *rule.destination);
  return out;
}

size_t FamilyIndex(const netaddr::Prefix& prefix) { return prefix.Addr().Is6() ? 1 : 0; }

}  // namespace

void CoverCandidates::Add(size_t k, const NormalizedRule& rule) {
  const std::string kind = Kind(rule);
  std::vector<const NormalizedRule*>& alike = kinds_[std::hash<std::string>{}(kind)];
  for (const NormalizedRule* kept : alike) {
    // Different kinds can share a hash, so the texts decide. An equal rule added earlier already
    // covers whatever this one would.
    if (Kind(*kept) == kind) return;
  }
  alike.push_back(&rule);
  const Selector& destination = *rule.destination;
  if (destination.any) {
    any_destination_.push_back(k);
    return;
  }
  if (!destination.prefixes.empty()) {
    auto [rules, fresh] = by_selector_.try_emplace(&destination);
    rules->second.push_back(k);
    if (fresh) {
      for (const netaddr::Prefix& prefix : destination.prefixes.items()) {
        auto& selectors = selectors_by_prefix_[prefix.Masked()];
        // A selector's prefixes are added in one run, so checking the last entry is enough to
        // avoid duplicates.
        if (selectors.empty() || selectors.back() != &destination) {
          selectors.push_back(&destination);
        }
        lengths_[FamilyIndex(prefix)].set(static_cast<size_t>(prefix.Bits()));
      }
    }
  }
  // Filed by text as well, because SelectorCovers compares raw text when either side has no
  // prefixes.
  if (!destination.raw.empty()) by_raw_[destination.raw].push_back(k);
}

std::vector<size_t> CoverCandidates::For(const NormalizedRule& later) const {
  std::vector<size_t> out = any_destination_;
  const Selector& destination = *later.destination;
  if (destination.any) return out;  // only an unrestricted destination covers it
  if (!destination.prefixes.empty()) {
    // A covering destination holds a prefix that contains the first of these.
    const netaddr::Prefix& first = destination.prefixes.items().front();
    const std::bitset<129>& lengths = lengths_[FamilyIndex(first)];
    for (int bits = 0; bits <= first.Bits(); ++bits) {
      if (!lengths.test(static_cast<size_t>(bits))) continue;
      auto it = selectors_by_prefix_.find(netaddr::PrefixFrom(first.Addr(), bits).Masked());
      if (it == selectors_by_prefix_.end()) continue;
      for (const Selector* selector : it->second) {
        const std::vector<size_t>& rules = by_selector_.at(selector);
        out.insert(out.end(), rules.begin(), rules.end());
      }
    }
  }
  if (!destination.raw.empty()) {
    if (auto it = by_raw_.find(destination.raw); it != by_raw_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }
  // A rule can be found by prefix and by text, so duplicates are removed.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace corvane::analyze::detail
