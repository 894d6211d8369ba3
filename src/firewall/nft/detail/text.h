// Text helpers of the ruleset renderer: quoting, set and port literals, set names, the
// family words and the match alternatives that rule writers combine. Pure functions; they
// check nothing (the value guards of guard.h do that before a value is written).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::nft::detail {

// One alternative match: an expression (empty: no condition) and the family it implies
// ("ip", "ip6", or empty for either).
struct SelectorVariant {
  std::string expression;
  std::string family;
  bool operator==(const SelectorVariant&) const = default;
};

// True when the families are equal or either is empty.
[[nodiscard]] bool FamiliesAgree(std::string_view a, std::string_view b);

// `text` as a double-quoted literal with backslash escapes for '"', '\' and every
// non-printable character (\a \b \f \n \r \t \v, \xXX, \uXXXX, \UXXXXXXXX).
[[nodiscard]] std::string Quote(std::string_view text);

// One element quoted alone; otherwise "{ " + the quoted elements joined by ", " + " }".
[[nodiscard]] std::string NftSet(const std::vector<std::string>& items);

// A range's bounds trimmed around its first '-'; otherwise the trimmed text.
[[nodiscard]] std::string NormalizePort(std::string_view port);

// One port normalised alone; otherwise "{ " + the normalised ports joined by ", " + " }".
[[nodiscard]] std::string PortSet(const std::vector<std::string>& ports);

// The trimmed, non-empty items without repeats, first occurrence first.
[[nodiscard]] std::vector<std::string> UniqueStrings(const std::vector<std::string>& items);

// prefix + "_" + the id with a-z and 0-9 kept, A-Z lowered and every other byte turned
// into "_" + "_" + suffix; the same mapping validation uses to refuse colliding ids.
[[nodiscard]] std::string AliasSetName(std::string_view prefix, std::string_view id,
                                       std::string_view suffix);

// The variants with a non-blank expression, without repeats of (family, expression).
[[nodiscard]] std::vector<SelectorVariant> DedupeSelectorVariants(
    const std::vector<SelectorVariant>& variants);

// False for the characters the firewall log text drops: U+0000-U+001F and U+007F-U+009F.
[[nodiscard]] bool KeepLogCharacter(char32_t cp);

// "ip" for "4", "ip", "ipv4"; "ip6" for "6", "ip6", "ipv6" (trimmed, any case); else "".
[[nodiscard]] std::string NatFamily(std::string_view text);

// "ip" or "ip6" by the family of the trimmed text as one address; "" for no address.
[[nodiscard]] std::string FamilyForAddress(std::string_view text);

// The passes of a protocol word: "" and "all" give one empty pass, "tcp_udp" gives "tcp"
// then "udp", any other word a pass of its own.
[[nodiscard]] std::vector<std::string> ProtocolPasses(std::string_view protocol);

// The family an ICMP protocol word implies: "ip" for "icmp", "ip6" for "icmpv6", "" for others.
[[nodiscard]] std::string_view ProtocolFamily(std::string_view protocol);

}  // namespace corvane::nft::detail
