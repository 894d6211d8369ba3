/*
 * Turns the text of an address or prefix into an entry with one canonical form, or into an error
 * for the first rule it breaks. FamilyCounts runs its values through ParseEntry and passes over
 * those it refuses, whereas ParseListEntries splits text without parsing, so its values may still
 * be refused later.
 */
#include "security/reputation/reputation.h"

#include <utility>

#include "base/text.h"

namespace corvane::reputation {
namespace {

std::unexpected<base::Error> Fail(const char* sentence) {
  return std::unexpected(base::Error(sentence));
}

// The prefix of an address or a prefix text, and the text to show for it.
struct Parsed {
  netaddr::Prefix prefix;
  std::string display;
};

// An address is tried first and made a prefix of its full length, so the later checks handle both
// spellings alike. Its display text comes from the address, since the prefix holds no zone.
std::expected<Parsed, base::Error> ParseAddressOrPrefix(std::string_view text) {
  if (auto addr = netaddr::ParseAddr(text)) {
    return Parsed{netaddr::PrefixFrom(*addr, addr->BitLen()), addr->String()};
  }
  auto prefix = netaddr::ParsePrefix(text);
  if (!prefix) return Fail("must be an IP address or CIDR prefix");
  return Parsed{*prefix, prefix->String()};
}

}  // namespace

std::expected<ReputationEntry, base::Error> ParseEntry(std::string_view text) {
  const std::string_view raw = base::TrimSpace(text);
  if (raw.empty()) return Fail("is required");
  auto parsed = ParseAddressOrPrefix(raw);
  if (!parsed) return std::unexpected(parsed.error());
  const netaddr::Prefix& prefix = parsed->prefix;
  // A /24 whose last octet is 10 masks to a last octet of 0, so the two differ and it is refused;
  // this leaves one network one spelling.
  if (prefix.Masked() != prefix) return Fail("CIDR prefix must have host bits set to zero");
  // A zero length that passes the mask check also has an all-zero address, so testing the length
  // first gives the more exact message.
  if (prefix.Bits() == 0) return Fail("must not be a default route");
  if (prefix.Addr().IsUnspecified()) return Fail("must not be unspecified");
  if (prefix.Addr().IsMulticast()) return Fail("must not be multicast");
  return ReputationEntry{
      .raw = std::string(raw),
      .canonical = prefix.String(),
      .display = std::move(parsed->display),
      .prefix = prefix,
      .family = prefix.Addr().Is4() ? "ipv4" : "ipv6",
  };
}

std::vector<ListEntry> ParseListEntries(std::string_view text) {
  std::vector<ListEntry> out;
  ForEachListEntry(text, [&out](std::string_view value, int line) {
    out.push_back(ListEntry{.value = std::string(value), .line = line});
  });
  return out;
}

FamilyCount FamilyCounts(std::span<const std::string> values) {
  FamilyCount count;
  for (const std::string& value : values) {
    auto entry = ParseEntry(value);
    if (!entry) continue;
    if (entry->family == "ipv4") {
      ++count.ipv4;
    } else {
      ++count.ipv6;
    }
  }
  return count;
}

}  // namespace corvane::reputation
