// Value guards of the ruleset renderer: every configured text that is written into the
// ruleset passes one of these first. nft reads quoted strings without escapes and numbers
// with a leading zero as octal, so a value is written only in a form that nft reads back
// as the same value; anything else fails the render with the value's JSON path.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::nft::detail {

// A configured text together with the JSON path it came from.
struct Ident {
  std::string text;
  std::string path;
  bool operator==(const Ident&) const = default;
};

// nft refuses comments longer than this many bytes.
inline constexpr size_t kMaxCommentBytes = 128;

// `<path>: "<value>" cannot be written into the nftables ruleset`.
[[nodiscard]] base::Error Unwritable(std::string_view path, std::string_view value);

// The quoted text; fails when quoting would have to escape a character (a '"', a '\',
// a control character, invalid UTF-8 or another non-printable character).
[[nodiscard]] std::expected<std::string, base::Error> QuotedValue(std::string_view text,
                                                                  std::string_view path);

// The interface names of `items` as one quoted name or an anonymous set, each guarded.
[[nodiscard]] std::expected<std::string, base::Error> QuotedSet(const std::vector<Ident>& items);

// The comment `fixed` + `value` + `suffix`, `value` guarded, cut to kMaxCommentBytes at a
// character boundary and quoted.
[[nodiscard]] std::expected<std::string, base::Error> Comment(std::string_view fixed,
                                                              std::string_view value,
                                                              std::string_view path,
                                                              std::string_view suffix = "");

// A port or a range "a-b" (blanks around the bounds allowed, one leading '+' and leading
// zeros accepted, ports 1 to 65535, start not above end) in decimal: " 080 - +90" gives
// "80-90".
[[nodiscard]] std::expected<std::string, base::Error> PortText(std::string_view text,
                                                               std::string_view path);

// The guarded ports as one port or "{ " + ports joined by ", " + " }".
[[nodiscard]] std::expected<std::string, base::Error> PortSetText(const std::vector<Ident>& ports);

// The canonical text of one IP address without zone (trimmed); fails for anything else.
[[nodiscard]] std::expected<std::string, base::Error> AddressText(std::string_view text,
                                                                  std::string_view path);

// The canonical text of one address of `family` ("ip" or "ip6"; an IPv4-mapped address
// counts as "ip6"), without zone; fails for anything else, the empty text included.
[[nodiscard]] std::expected<std::string, base::Error> FamilyAddressText(std::string_view text,
                                                                        std::string_view family,
                                                                        std::string_view path);

// The canonical text of one prefix of `family` as configured (host bits kept); fails for
// anything else.
[[nodiscard]] std::expected<std::string, base::Error> FamilyPrefixText(std::string_view text,
                                                                       std::string_view family,
                                                                       std::string_view path);

}  // namespace corvane::nft::detail
